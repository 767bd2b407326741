#!/usr/bin/env python3
"""grep_search as velk runs it (one turn through the model double), under a
limit on address space: what each run answered, for each limit and build.

  search_under_limit.py [--runs N] [--env NAME=VALUE] --input JSON
                        --limits KIB[,KIB...] BUILD_DIR...

Each run prints one line: the build, the limit, the seconds velk ran, and
the answer: "files N",
"matches N", "lines N", "error: TEXT" or the exit status when velk did not
finish its turn. A kernel-shaped tree to search is made by
make_kernel_tree.py.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time


def frame(event, data):
    return {"event": event, "data": data}


def tool_turn(calls):
    frames = [frame("message_start", {
        "type": "message_start",
        "message": {"id": "msg_1", "type": "message", "role": "assistant",
                    "model": "claude-sonnet-4-6", "content": [], "stop_reason": None,
                    "stop_sequence": None, "usage": {"input_tokens": 5, "output_tokens": 0}}})]
    for i, (name, args) in enumerate(calls):
        frames.append(frame("content_block_start", {
            "type": "content_block_start", "index": i,
            "content_block": {"type": "tool_use", "id": f"t{i + 1}", "name": name, "input": {}}}))
        frames.append(frame("content_block_delta", {
            "type": "content_block_delta", "index": i,
            "delta": {"type": "input_json_delta", "partial_json": json.dumps(args)}}))
        frames.append(frame("content_block_stop", {"type": "content_block_stop", "index": i}))
    frames.append(frame("message_delta", {
        "type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
        "usage": {"output_tokens": 7}}))
    frames.append(frame("message_stop", {"type": "message_stop"}))
    return {"sse": frames}


def answer_of(out, status):
    try:
        answer = json.loads(out)
    except ValueError:
        return f"exit {status}, no answer"
    results = answer.get("tool_results", [])
    if not results:
        return f"exit {status}, no tool result"
    r = results[0]
    if r["is_error"]:
        return "error: " + r["output"][:300].replace("\n", " ")
    o = json.loads(r["output"])
    parts = [f"files {o['numFiles']}"]
    if o.get("numMatches") is not None:
        parts.append(f"matches {o['numMatches']}")
    if o.get("numLines") is not None:
        parts.append(f"lines {o['numLines']}")
    return ", ".join(parts)


def run_once(build, limit, search, env_extra, work):
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"replies": [tool_turn([("grep_search", search)]), {"text_stream": ["done"]}]}, f)
    double = subprocess.Popen([os.path.join(build, "bin", "velk-model-double"), script],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = double.stdout.readline().strip()
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("VELK_", "ANTHROPIC_", "OPENAI_", "XAI_", "DEEPSEEK_"))}
        env.update({"HOME": os.path.join(work, "home"), "VELK_CONFIG_HOME": os.path.join(work, "config"),
                    "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{port}", "ANTHROPIC_API_KEY": "test-key"})
        env.update(env_extra)
        velk = os.path.join(build, "bin", "velk")
        cmd = ["sh", "-c", f'ulimit -v {limit} && exec "$@"', "sh"] if limit else []
        cmd += [velk, "--model", "sonnet", "--output-format", "json", "prompt", "go"]
        started = time.monotonic()
        p = subprocess.run(cmd, env=env, cwd=os.path.join(work, "cwd"), capture_output=True,
                           text=True, errors="replace", timeout=600)
        return f"{time.monotonic() - started:.2f} s\t{answer_of(p.stdout, p.returncode)}"
    finally:
        double.terminate()
        double.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--env", action="append", default=[])
    ap.add_argument("--input", required=True)
    ap.add_argument("--limits", required=True)
    ap.add_argument("builds", nargs="+")
    a = ap.parse_args()
    search = json.loads(a.input)
    env_extra = dict(e.split("=", 1) for e in a.env)
    with tempfile.TemporaryDirectory() as work:
        for sub in ("home", "config", "cwd"):
            os.makedirs(os.path.join(work, sub))
        for limit in [int(x) for x in a.limits.split(",")]:
            for build in a.builds:
                for _ in range(a.runs):
                    print(f"{build}\t{limit}\t{run_once(build, limit, search, env_extra, work)}",
                          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
