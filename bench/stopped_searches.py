#!/usr/bin/env python3
"""What searches stopped one after another leave behind in velk.

    bench/stopped_searches.py [--base BUILD_DIR] [--searches N] [--after S]
                              [--pattern P] [--mib M]

velk runs `-p` on a pty against the model-service double of this build; the
model asks for N grep_search calls in one turn, one after another, each over
one line of M MiB (default 128) of words where the engine's automaton for
the pattern (default "[ae].{50}Q[0-9]", about 14 s a search on a quiet
machine) makes a new state at nearly every byte. Each search is stopped by
Ctrl-C S seconds (default 1.5) after the model was asked for it. The answer
after the last one is held back, so velk stays up while it is watched.
Reported:

  ctrl-c   the slowest of the N stops, ms from Ctrl-C to "interrupted by
           Ctrl-C" on the screen
  rss      velk's resident memory just after the last stop, and its peak
  threads  velk's threads then, and how many of them used a tenth of a
           core or more over the next second
  busy     seconds after the last stop until velk used less than a tenth
           of a core over a second (cut at 90 s), and the CPU seconds it
           used meanwhile
"""

import argparse
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

from model_turns import builds as velk_builds, tool_call

HZ = os.sysconf("SC_CLK_TCK")


def busy_line(path, size):
    """One line of `size` bytes of words, "a" and "e" everywhere, "Q" never
    before a digit (as the end-to-end test makes it)."""
    words = [b"alpha", b"beta", b"gamma", b"delta", b"Queue", b"value", b"spare", b"token",
             b"parse", b"index"]
    seed = 54
    out = bytearray()
    while len(out) < size:
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out += words[(seed >> 16) % 10] + b" "
    del out[size:]
    with open(path, "wb") as f:
        f.write(out + b"\n")


def requests(log):
    try:
        with open(log, "rb") as f:
            return f.read().count(b"\n")
    except OSError:
        return 0


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def process_ticks(pid):
    """User and system time of the whole process, ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[tid] = int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return out


def measure(velk, double, line_dir, args):
    with tempfile.TemporaryDirectory() as work:
        for d in ("home", "config", "cwd"):
            os.makedirs(os.path.join(work, d))
        call = {"pattern": args.pattern, "path": line_dir}
        replies = [tool_call("grep_search", call, n) for n in range(args.searches)]
        replies.append({"text_stream": ["Done."], "head_delay_ms": 600000})
        with open(os.path.join(work, "script.json"), "w") as f:
            json.dump({"replies": replies, "fallback": {"text_stream": ["Again."]}}, f)
        log = os.path.join(work, "requests.log")
        server = subprocess.Popen([double, os.path.join(work, "script.json"), "--log", log],
                                  stdout=subprocess.PIPE)
        url = "http://127.0.0.1:" + server.stdout.readline().decode().strip()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VELK_", "ANTHROPIC_", "OPENAI_", "XAI_", "DEEPSEEK_"))}
        env.update(HOME=os.path.join(work, "home"), VELK_CONFIG_HOME=os.path.join(work, "config"),
                   ANTHROPIC_BASE_URL=url, ANTHROPIC_API_KEY="bench-key", TERM="xterm-256color")
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(os.path.join(work, "cwd"))
            os.execvpe(velk, [velk, "--model", "sonnet", "-p", "go"], env)
        screen = b""

        def pump(seconds):
            nonlocal screen
            r, _, _ = select.select([fd], [], [], seconds)
            if r:
                try:
                    screen += os.read(fd, 65536)
                except OSError:
                    pass

        def wait_until(done, limit):
            until = time.monotonic() + limit
            while time.monotonic() < until:
                if done():
                    return True
                pump(0.002)
            return False

        try:
            latencies = []
            for n in range(1, args.searches + 1):
                # The n-th request is answered with the n-th search.
                if not wait_until(lambda: requests(log) >= n, 60):
                    print("  the search never came", file=sys.stderr)
                    return None
                begun = time.monotonic()
                wait_until(lambda: time.monotonic() - begun >= args.after, args.after + 1)
                stopped = screen.count(b"interrupted by Ctrl-C")
                os.write(fd, b"\x03")
                t0 = time.monotonic()
                if wait_until(lambda: screen.count(b"interrupted by Ctrl-C") > stopped, 60):
                    latencies.append((time.monotonic() - t0) * 1000)
            wait_until(lambda: False, 0.3)
            rss = status_kib(pid, "VmRSS:") // 1024
            peak = status_kib(pid, "VmHWM:") // 1024
            before = thread_ticks(pid)
            first = process_ticks(pid)
            start = time.monotonic()
            wait_until(lambda: False, 1.0)
            after = thread_ticks(pid)
            busy_threads = sum(1 for t, v in after.items() if v - before.get(t, 0) >= HZ // 10)
            threads = len(after)
            # Busy until a second with less than a tenth of a core.
            last = process_ticks(pid)
            busy = 0.0
            while last - first >= HZ // 10 and time.monotonic() - start < 90:
                busy = time.monotonic() - start
                wait_until(lambda: False, 1.0)
                now = process_ticks(pid)
                if now - last < HZ // 10:
                    break
                last = now
            used = last - first
            return {"ctrl-c": max(latencies) if latencies else None, "stops": len(latencies),
                    "rss": rss, "peak": peak, "threads": threads, "busy_threads": busy_threads,
                    "busy": busy, "cpu": used / HZ}
        finally:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(pid, 0)
            os.close(fd)
            server.terminate()
            server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base")
    parser.add_argument("--searches", type=int, default=5)
    parser.add_argument("--after", type=float, default=1.5)
    parser.add_argument("--pattern", default="[ae].{50}Q[0-9]")
    parser.add_argument("--mib", type=int, default=128)
    args = parser.parse_args()
    double, builds = velk_builds(args.base)
    with tempfile.TemporaryDirectory() as data:
        busy_line(os.path.join(data, "bundle.min.js"), args.mib << 20)
        print(f"{args.searches} searches of a {args.mib} MiB line for {args.pattern}, "
              f"each stopped {args.after} s in (load {os.getloadavg()[0]:.1f})")
        print("build  ctrl-c ms  rss MiB  peak MiB  threads (busy)  busy s  cpu s")
        for label, velk in builds:
            got = measure(velk, double, data, args)
            if got is None:
                print(f"{label:6} -")
                continue
            latency = "-" if got["ctrl-c"] is None else f"{got['ctrl-c']:.0f}"
            print(f"{label:6} {latency:>9}  {got['rss']:>7}  {got['peak']:>8}  "
                  f"{got['threads']:>7} ({got['busy_threads']})  {got['busy']:>6.1f}  {got['cpu']:>5.1f}")


if __name__ == "__main__":
    main()
