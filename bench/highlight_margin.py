#!/usr/bin/env python3
"""The syntax highlighter's work budget against real files, and what velk
shows and spends on hostile code blocks, this build beside another.

    bench/highlight_margin.py [--base BUILD_DIR] [--busy N] [--only PART] [--jobs N]

1. margin: every real file bench/highlight_corpus.py finds on this machine
   is highlighted whole by bench/highlight_work of this build, in --jobs
   processes at nice 10. Per language: the files, those coloured whole, and
   of these the one that takes the largest share of the default budget at
   any of its lines: its margin (1 / that share), lines, work, CPU time, and
   the share of the old time budget (100 ms + 100 us a line + 10 us a byte)
   its lines took here. Then every file the budget cuts, the line from which
   it is plain, and (with --base) that line in the base build.
2. load: the heaviest file of each of a few languages, sent by the model
   double as one code block and shown by `velk -p`, alone and with N busy
   loops on velk's CPU: the code lines shown plain (of all), for each build.
3. hostile: velk's CPU seconds (user + system) for code blocks the grammars
   backtrack on, lines too long, rules nested deep, and blocks of many lines
   that each keep the engine busy, for each build; and the code lines shown
   plain. "hello" is velk's own start, for reference.
4. ctrl-c: ms from SIGINT to velk's exit while it shows a long block.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import highlight_corpus  # noqa: E402
from model_turns import builds as velk_builds  # noqa: E402

CODE_LINE = b"\x1b[48;5;236m"
COLOURED = b"\x1b[38;2;"


def fenced(language, code):
    # Longer than any run of backticks in the code, which would end it.
    fence = "`" * max(3, max((len(run) for run in re.findall("`+", code)), default=0) + 1)
    return fence + language + "\n" + code + ("" if code.endswith("\n") else "\n") + fence + "\n"


def chain(terms):
    return "".join("a%d < " % i for i in range(terms + 1)) + "z;"


def hostile_shapes():
    one = lambda language, line: fenced(language, "value = 1;\n" + line + "\nvalue = 2;")
    many = lambda language, line, n: fenced(language, (line + "\n") * n)
    return [
        ("hello", "hello"),
        ("csharp_comparisons", one("csharp", chain(30))),
        ("csharp_angles", one("csharp", "<a " * 100)),
        ("cpp_scopes", one("cpp", "a::" * 700)),
        ("shell_less_thans", one("sh", "<" * 5000)),
        ("yaml_colons", one("yaml", "x:y" * 3000)),
        ("too_long", one("cpp", "int a = 1; " * 2000)),
        ("json_nesting", one("json", "[" * 5000)),
        ("csharp_chain8_x1000", many("csharp", chain(8), 1000)),
        ("csharp_5chain8_x1000", many("csharp", " ".join([chain(8)] * 5), 1000)),
        ("csharp_chain9_x1000", many("csharp", chain(9), 1000)),
        ("csharp_chain11_x1000", many("csharp", chain(11), 1000)),
        ("cpp_scopes50_x1000", many("cpp", "a::" * 50, 1000)),
        ("yaml_colons100_x1000", many("yaml", "x:y" * 100, 1000)),
        # Runs of one character that a pattern scans from each start position
        # without steps the engine counts.
        ("cpp_arrow_spaces_x18", many("cpp", "auto f() -> " + " " * 16000, 18)),
        ("cpp_scope_spaces", one("cpp", "a::" + " " * 16000)),
        ("sh_echo_spaces_x4", many("sh", "echo " + " " * 16000, 4)),
        ("powershell_dashes_x4", many("powershell", "-" * 16000, 4)),
        ("php_dollars_x4", many("php", "$" * 16000, 4)),
        ("css_6000_lines", None),  # filled in from the corpus
    ]


class Velk:
    """velk -p against this build's model double, in a scratch HOME."""

    def __init__(self, double, work):
        self.double = double
        self.work = work

    def run(self, velk, markdown, cpu=None, interrupt_after_cpu=None):
        script = os.path.join(self.work, "reply.json")
        deltas = [markdown[i:i + 8192] for i in range(0, len(markdown), 8192)] or [""]
        with open(script, "w") as f:
            json.dump({"fallback": {"text_stream": deltas}}, f)
        port_file = os.path.join(self.work, "port")
        with open(port_file, "w") as port_out:
            server = subprocess.Popen([self.double, script], stdout=port_out)
        try:
            for _ in range(200):
                if os.path.getsize(port_file) > 0:
                    break
                time.sleep(0.05)
            with open(port_file) as f:
                port = f.readline().strip()
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("VELK_", "ANTHROPIC_", "OPENAI_")) and k != "NO_COLOR"}
            env.update(HOME=os.path.join(self.work, "home"), VELK_CONFIG_HOME=os.path.join(self.work, "config"),
                       ANTHROPIC_BASE_URL="http://127.0.0.1:" + port, ANTHROPIC_API_KEY="bench-key")
            os.makedirs(env["HOME"], exist_ok=True)
            command = [velk, "--model", "sonnet", "-p", "show it"]
            if cpu is not None:
                command = ["taskset", "-c", str(cpu)] + command
            out_path = os.path.join(self.work, "out")
            with open(out_path, "wb") as out:
                child = subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL, env=env, cwd=self.work)
                stopped_ms = None
                ended = (0, 0, None)
                if interrupt_after_cpu is not None:
                    # Waited for here, not by Popen, so that the usage is ours to read.
                    while cpu_seconds(child.pid) < interrupt_after_cpu:
                        ended = os.wait4(child.pid, os.WNOHANG)
                        if ended[0]:
                            break
                        time.sleep(0.01)
                    if not ended[0]:
                        sent = time.monotonic()
                        child.send_signal(signal.SIGINT)
                if not ended[0]:
                    ended = os.wait4(child.pid, 0)
                    if interrupt_after_cpu is not None:
                        stopped_ms = (time.monotonic() - sent) * 1e3
                child.returncode = 0  # reaped above
                _, status, usage = ended
            with open(out_path, "rb") as f:
                shown = f.read()
            lines = [l for l in shown.split(b"\n") if CODE_LINE in l]
            plain = sum(1 for l in lines if COLOURED not in l)
            return {"cpu": usage.ru_utime + usage.ru_stime, "code": len(lines), "plain": plain,
                    "status": os.waitstatus_to_exitcode(status), "stopped_ms": stopped_ms}
        finally:
            server.kill()
            server.wait()


def cpu_seconds(pid):
    # The stime and utime of /proc/PID/stat, after the command name.
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return float("inf")
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_work(build, entries, jobs):
    """highlight_work of `build` over (token, path) `entries`, split over
    `jobs` processes at nice 10 (others build on the machine): its rows."""
    shards = [[] for _ in range(max(1, jobs))]
    loads = [0] * len(shards)
    for token, path in sorted(entries, key=lambda e: -os.path.getsize(e[1])):
        i = loads.index(min(loads))
        shards[i].append((token, path))
        loads[i] += os.path.getsize(path) + 1
    with tempfile.TemporaryDirectory() as work:
        running = []
        for i, shard in enumerate(s for s in shards if s):
            list_path = os.path.join(work, "list%d" % i)
            with open(list_path, "w") as f:
                f.writelines("%s %s\n" % e for e in shard)
            out = open(os.path.join(work, "out%d" % i), "w+")
            running.append((subprocess.Popen(["nice", "-n", "10", os.path.join(build, "bench", "highlight_work"),
                                              list_path], stdout=out), out))
        rows = []
        for child, out in running:
            if child.wait() != 0:
                raise RuntimeError("highlight_work failed: %d" % child.returncode)
            out.seek(0)
            rows += [parse_row(line) for line in out if " no grammar " not in line]
            out.close()
    return rows


def parse_row(line):
    (token, lines, size, work, peak, first_plain, cpu_ms, old_peak, backtracking, bt_peak, bt_rate, bt_past_cap,
     path) = line.rstrip("\n").split(" ", 12)
    return dict(token=token, lines=int(lines), bytes=int(size), work=int(work), peak=float(peak),
                first_plain=first_plain, cpu_ms=float(cpu_ms), old_peak=float(old_peak),
                backtracking=int(backtracking), bt_peak=float(bt_peak), bt_rate=float(bt_rate),
                bt_past_cap=float(bt_past_cap), path=path)


def shown(path):
    """The file on the machine a corpus file was taken from."""
    if "/corpus/rustdoc/" in path:
        return "/" + path.split("/corpus/rustdoc/", 1)[1] + ".html"
    return path


def cut(row):
    """Coloured in part by the budget (not by another bound)."""
    return row["first_plain"] != "0" and not row["first_plain"].endswith("!")


def margin(build, corpus, jobs, base=None):
    entries = [(t, p) for t, p in corpus if "/joined-" not in p]
    rows = run_work(build, entries, jobs)
    by_token = {}
    for r in rows:
        by_token.setdefault(r["token"], []).append(r)
    print("## Margin: every file of the machine, whole, against the default work budget (this build)\n")
    print("| language | files | whole | other bound | cut | worst file coloured whole | lines | work | share "
          "| backtracking share | margin | cpu ms | old time share | bt per line |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    worst = {}
    for token, files in by_token.items():
        whole = [r for r in files if r["first_plain"] == "0"]
        if whole:
            worst[token] = max(whole, key=lambda r: r["peak"])
    for token in sorted(by_token, key=lambda t: -worst[t]["peak"] if t in worst else 0):
        files = by_token[token]
        other = [r for r in files if r["first_plain"].endswith("!")]
        whole = [r for r in files if r["first_plain"] == "0"]
        cells = "| %s | %d | %d | %d | %d |" % (token, len(files), len(whole), len(other),
                                               len([r for r in files if cut(r)]))
        if token in worst:
            w = worst[token]
            cells += " %s | %d | %d | %.3f | %.3f | %.1f | %.1f | %.3f | %.0f |" % (
                shown(w["path"]), w["lines"], w["work"], w["peak"], w["bt_peak"], 1 / w["peak"] if w["peak"] else 0,
                w["cpu_ms"], w["old_peak"], max(r["bt_rate"] for r in whole))
        print(cells)
    print("\n(\"other bound\": a line of the file is past the line length, the engine's step limits or the nesting"
          " bound, in every build; \"bt per line\": the largest allowance of deep backtracking per line a file"
          " coloured whole needs over the base, were there no cap; \"past the cap\": the same over the cap.)\n")
    cut_rows = sorted((r for r in rows if cut(r)), key=lambda r: (r["token"], -r["bytes"]))
    base_rows = {}
    if base and cut_rows:
        base_rows = {r["path"]: r for r in run_work(base, [(r["token"], r["path"]) for r in cut_rows], jobs)}
    print("## Files the default budget cuts\n")
    print("| language | file | KB | lines | plain from line | by | share | bt per line | past the cap | %s" %
          ("base: plain from line |" if base else ""))
    print("|---|---|---|---|---|---|---|---|---|%s" % ("---|" if base else ""))
    for r in cut_rows:
        line = r["first_plain"].rstrip("b")
        by = "backtracking" if r["first_plain"].endswith("b") else "work"
        cells = "| %s | %s | %.0f | %d | %s | %s | %.3f | %.0f | %.0f |" % (
            r["token"], shown(r["path"]), r["bytes"] / 1024, r["lines"], line, by, r["peak"], r["bt_rate"],
            r["bt_past_cap"])
        if base:
            b = base_rows.get(r["path"])
            cells += " %s |" % (("whole" if b["first_plain"] == "0" else b["first_plain"]) if b else "?")
        print(cells)
    print()
    return worst


def busy_loops(cpu, n):
    return [subprocess.Popen(["taskset", "-c", str(cpu), sys.executable, "-c", "while True: pass"])
            for _ in range(n)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--base")
    parser.add_argument("--busy", type=int, default=4)
    parser.add_argument("--only", choices=["margin", "load", "hostile", "ctrl-c"])
    parser.add_argument("--jobs", type=int, default=os.cpu_count(),
                        help="highlight_work processes for the margin, at nice 10")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("VELK_BUILD_DIR", os.path.join(root, "build"))
    subprocess.run(["cmake", "--build", build, "--target", "highlight_work", "velk", "velk-model-double"],
                   check=True, stdout=subprocess.DEVNULL)
    double, runs = velk_builds(args.base)
    print("load: %s on %d cores\n" % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count()))
    with tempfile.TemporaryDirectory() as work:
        corpus = highlight_corpus.write_corpus(os.path.join(work, "corpus"))
        worst = margin(build, corpus, args.jobs, args.base) if args.only in (None, "margin", "load") else {}
        velk = Velk(double, work)
        cpu = max(os.sched_getaffinity(0))

        if args.only in (None, "load"):
            print("## Load: code lines shown plain, alone and with %d busy loops on velk's CPU\n" % args.busy)
            print("| file | lines | " + " | ".join("%s alone | %s busy" % (l, l) for l, _ in runs) + " |")
            print("|---|---|" + "---|---|" * len(runs))
            for token in ("css", "cpp", "md", "emacs-lisp", "yaml", "js"):
                if token not in worst:
                    continue
                with open(worst[token]["path"], encoding="utf-8") as f:
                    markdown = fenced(token, f.read())
                cells = []
                for _, path in runs:
                    alone = velk.run(path, markdown, cpu=cpu)
                    loops = busy_loops(cpu, args.busy)
                    try:
                        busy = velk.run(path, markdown, cpu=cpu)
                    finally:
                        for p in loops:
                            p.kill()
                            p.wait()
                    cells.append("%d | %d" % (alone["plain"], busy["plain"]))
                print("| %s %s | %d | %s |" % (token, os.path.basename(worst[token]["path"]), worst[token]["lines"],
                                              " | ".join(cells)))
            print()

        if args.only in (None, "hostile"):
            print("## Hostile code blocks: velk's CPU s (code lines shown plain / all)\n")
            print("| shape | " + " | ".join(l for l, _ in runs) + " |")
            print("|---|" + "---|" * len(runs))
            for name, markdown in hostile_shapes():
                if markdown is None:
                    joined = os.path.join(work, "corpus", "joined-6000.css")
                    if not os.path.exists(joined):
                        continue
                    with open(joined, encoding="utf-8") as f:
                        markdown = fenced("css", f.read())
                cells = []
                for _, path in runs:
                    r = velk.run(path, markdown)
                    cells.append("%.2f (%d / %d)" % (r["cpu"], r["plain"], r["code"]))
                print("| %s | %s |" % (name, " | ".join(cells)))
            print()

        if args.only in (None, "ctrl-c"):
            print("## Ctrl-C: ms from SIGINT (sent after 1 s of velk's CPU) to velk's exit\n")
            print("| block | " + " | ".join(l for l, _ in runs) + " |")
            print("|---|" + "---|" * len(runs))
            code = "".join("  int value_%d = compute(alpha, beta) + 42;  // a note\n" % i for i in range(80000))
            for name, markdown in (("cpp_80000_lines", fenced("cpp", code)),
                                   ("csharp_chain8_x6000", fenced("csharp", (chain(8) + "\n") * 6000))):
                cells = []
                for _, path in runs:
                    r = velk.run(path, markdown, interrupt_after_cpu=1.0)
                    if r["stopped_ms"] is None:
                        cells.append("ended first, after %.2f s CPU (%d / %d plain)" % (r["cpu"], r["plain"], r["code"]))
                    else:
                        cells.append("%.0f (exit %d)" % (r["stopped_ms"], r["status"]))
                print("| %s | %s |" % (name, " | ".join(cells)))
            print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
