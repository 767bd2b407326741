#!/usr/bin/env python3
"""Time from a Ctrl-C typed on velk's terminal to what it does.

    bench/ctrl_c_latency.py [--base BUILD_DIR] [--runs N] [--only TEXT]

velk runs `-p` on a pty against the model-service double of this build; the
model asks for one tool call, and once the call's command (or wait) has
started, Ctrl-C is typed (a second one too, where the case says so). For
each case it reports the median, over the runs, of the milliseconds from the
(first) Ctrl-C to:

  ack   the acknowledgement line ("Interrupted: …", or "Quitting.")
  end   the end of the command's `sleep` (or, without one, the "interrupted
        by Ctrl-C" text on the screen)
  exit  velk's own end

The grep_search cases search the 3 GiB file that bench/grep_trees.sh makes.
"-" means it did not happen within the case's limit; "quit k/n" that velk
said "Quitting." in k of the n runs. With --base, the velk of another build
is measured next to this one.
"""

import argparse
import json
import os
import pty
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from model_turns import builds as velk_builds, tool_call


def sleepers(token):
    """The processes that run `sleep TOKEN` themselves."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read() == b"sleep\0" + token.encode() + b"\0":
                    found.append(int(pid))
        except OSError:
            pass
    return found


def sleeping(token):
    return bool(sleepers(token))


class Run:
    """velk -p on a pty, its screen collected as it comes."""

    def __init__(self, velk, url, work, prompt="go", launcher=()):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VELK_", "ANTHROPIC_", "OPENAI_", "XAI_", "DEEPSEEK_"))}
        env.update(HOME=os.path.join(work, "home"), VELK_CONFIG_HOME=os.path.join(work, "config"),
                   ANTHROPIC_BASE_URL=url, ANTHROPIC_API_KEY="bench-key", TERM="xterm-256color")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(os.path.join(work, "cwd"))
            argv = [*launcher, velk, "--model", "sonnet", "-p", prompt]
            os.execvpe(argv[0], argv, env)
        self.screen = b""
        self.status = None

    def pump(self, seconds):
        r, _, _ = select.select([self.fd], [], [], seconds)
        if r:
            try:
                self.screen += os.read(self.fd, 65536)
            except OSError:
                pass
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status

    def wait_until(self, done, limit):
        until = time.monotonic() + limit
        while time.monotonic() < until:
            if done():
                return time.monotonic()
            self.pump(0.002)
        return None

    def ctrl_c(self):
        os.write(self.fd, b"\x03")
        return time.monotonic()

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
        os.close(self.fd)


TIMEOUT = ("timeout", "--foreground", "600")
TREES = os.environ.get("VELK_GREP_TREES", "/tmp/velk-grep-trees")
HUGE = os.path.join(TREES, "huge")
JSON = os.path.join(TREES, "json")
PAGES = os.path.join(TREES, "pages")
# One line of 64 GiB of zeros (a disk image), sparse: made here when missing.
ZEROS = os.path.join(TREES, "zeros64")

CASES = [
    # name; the tool call (none: the model request itself); how to see it has
    # started ("sleep": its `sleep {t}` runs; "screen:TEXT"; "after:SECONDS");
    # a second Ctrl-C that many seconds after the first, or none; optionally
    # the program velk runs under.
    ("command that obeys Ctrl-C", ("bash", {"command": "sleep {t}; echo never"}), "sleep", None),
    ("... under timeout --foreground", ("bash", {"command": "sleep {t}; echo never"}), "sleep", None, TIMEOUT),
    ("command that cleans up for 3 s", ("bash", {"command": "trap 'sleep 3; exit 130' INT; sleep {t} & wait"}),
     "sleep", None),
    ("command that ignores SIGINT", ("bash", {"command": "trap '' INT; sleep {t}; echo never"}), "sleep", None),
    ("... and a second Ctrl-C after 0.5 s", ("bash", {"command": "trap '' INT; sleep {t}; echo never"}),
     "sleep", 0.5),
    ("Sleep tool (inside velk)", ("Sleep", {"duration_ms": 60000}), "screen:duration_ms", None),
    # A search of one 3 GiB file (bench/make_grep_trees.py): reading it, and
    # counting over it once read.
    ("grep_search, 3 GiB file, content -i",
     ("grep_search", {"pattern": "VelkNeedle", "-i": True, "output_mode": "content", "path": HUGE}),
     "screen:grep_search", None),
    ("grep_search, 3 GiB file, count, 2 s in",
     ("grep_search", {"pattern": "include.{{0,80}}return", "multiline": True, "output_mode": "count",
                      "path": HUGE}),
     "screen:grep_search+2", None),
    # One long line: a disk image's zeros, and a one-line JSON dump
    # (bench/make_grep_trees.py --shapes), read for a literal they lack.
    ("grep_search, one line of 64 GiB zeros",
     ("grep_search", {"pattern": "velkneedle", "path": ZEROS}), "screen:grep_search", None),
    ("grep_search, 512 MiB one-line JSON",
     ("grep_search", {"pattern": "velkneedle", "-i": True, "output_mode": "content", "path": JSON}),
     "screen:grep_search", None),
    # A content page past the lines of 48 files (bench/make_grep_trees.py
    # --pages): files searched ahead of those before them wait for them.
    ("grep_search, page past 48 files, -C 1",
     ("grep_search", {"pattern": "^", "output_mode": "content", "-C": 1, "offset": 40000000,
                      "path": PAGES}),
     "screen:grep_search", None),
    ("model request (no answer yet)", None, "after:1.0", None),
]


def measure(velk, double, case, runs, tag):
    name, call, started, second = case[:4]
    launcher = case[4] if len(case) > 4 else ()
    tool, tool_input = call or (None, {})
    rows = {"ack": [], "end": [], "exit": [], "quit": []}
    for i in range(runs):
        with tempfile.TemporaryDirectory() as work:
            for d in ("home", "config", "cwd"):
                os.makedirs(os.path.join(work, d))
            token = f"61.{os.getpid()}{tag}{i}"
            concrete = {k: (v.format(t=token) if isinstance(v, str) else v) for k, v in tool_input.items()}
            first = ({"text_stream": ["late"], "head_delay_ms": 30000} if tool is None
                     else tool_call(tool, concrete))
            script = {"replies": [first, {"text_stream": ["Stopped."]}],
                      "fallback": {"text_stream": ["Again."]}}
            with open(os.path.join(work, "script.json"), "w") as f:
                json.dump(script, f)
            server = subprocess.Popen([double, os.path.join(work, "script.json")], stdout=subprocess.PIPE)
            url = "http://127.0.0.1:" + server.stdout.readline().decode().strip()
            run = Run(velk, url, work, launcher=launcher)
            try:
                if started == "sleep":
                    ready = run.wait_until(lambda: sleeping(token), 30)
                elif started.startswith("after:"):
                    begun = time.monotonic()
                    ready = run.wait_until(lambda: time.monotonic() - begun >= float(started[6:]), 30)
                else:
                    # "screen:TEXT" or "screen:TEXT+SECONDS" (that long after TEXT shows).
                    text, _, later = started.split(":", 1)[1].partition("+")
                    ready = run.wait_until(lambda: text.encode() in run.screen, 30)
                    if ready is not None and later:
                        begun = time.monotonic()
                        run.wait_until(lambda: time.monotonic() - begun >= float(later), 30)
                if ready is None:
                    print(f"  {name}: the tool never started", file=sys.stderr)
                    continue
                time.sleep(0.2)
                mark = len(run.screen)
                t0 = run.ctrl_c()
                second_sent = second is None
                seen = {}
                checks = {
                    "ack": lambda: b"Interrupted" in run.screen[mark:] or b"Quitting" in run.screen[mark:],
                    "end": (lambda: not sleeping(token)) if started == "sleep"
                    else (lambda: b"interrupted by Ctrl-C" in run.screen[mark:]),
                    "exit": lambda: run.status is not None,
                }
                # Everything is watched at once, each time taken when first seen.
                while len(seen) < len(checks) and time.monotonic() - t0 < 15:
                    run.pump(0.002)
                    now = time.monotonic()
                    if not second_sent and now - t0 >= second:
                        run.ctrl_c()
                        second_sent = True
                    for key, check in checks.items():
                        if key not in seen and check():
                            seen[key] = (now - t0) * 1000
                for key in checks:
                    rows[key].append(seen.get(key))
                rows["quit"].append(b"Quitting" in run.screen[mark:])
            finally:
                run.close()
                # What a velk left behind (the base's, say) must not count in the next run.
                for pid in sleepers(token):
                    os.kill(pid, signal.SIGKILL)
                server.terminate()
                server.wait()
    return rows


def median(values):
    got = [v for v in values if v is not None]
    if len(got) < len(values) or not got:
        return "-" if not got else f"{statistics.median(got):.0f} ({len(values) - len(got)} missing)"
    return f"{statistics.median(got):.0f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", help="the cases whose name holds this text")
    args = parser.parse_args()
    double, builds = velk_builds(args.base)
    print(f"ms from Ctrl-C, median of {args.runs} runs: ack / end / exit")
    for n, case in enumerate(CASES):
        if args.only and args.only not in case[0]:
            continue
        if case[1] and case[1][0] == "grep_search":
            path = case[1][1]["path"]
            if path == ZEROS and not os.path.exists(os.path.join(ZEROS, "disk.img")):
                os.makedirs(ZEROS, exist_ok=True)
                with open(os.path.join(ZEROS, "disk.img"), "wb") as f:
                    f.truncate(64 << 30)
            if not os.path.isdir(path):
                print(f"{case[0]:40} skipped: run bench/grep_trees.sh (json: with its shapes; pages: "
                      f"grep_trees.sh pages) to make {path}")
                continue
        for m, (label, velk) in enumerate(builds):
            rows = measure(velk, double, case, args.runs, f"{n}{m}")
            quits = sum(rows["quit"])
            print(f"{case[0]:40} {label:5} {median(rows['ack']):>8} / {median(rows['end']):>8} / "
                  f"{median(rows['exit']):>8}" + (f"   quit {quits}/{len(rows['quit'])}" if quits else ""))


if __name__ == "__main__":
    main()
