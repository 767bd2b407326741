#!/usr/bin/env bash
# Commands that need a terminal, or pause, run by velk's bash tool in a
# one-shot prompt on a terminal (script gives velk one), next to another
# build: how long the whole run takes (cut at 60 s) and what the command's
# result says (its return code and the end of its output).
#
#   bench/no_terminal.sh [--base BUILD_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target velk velk-model-double >/dev/null
velk_builds

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
unset VELK_MODEL VELK_PERMISSION_MODE VELK_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY NO_COLOR || true

writer="python3 -c \"
import os, time
for i in range(10):
    try: os.write(os.open('/dev/tty', os.O_WRONLY), b'.')
    except OSError: pass
    time.sleep(0.1)\" & p=\$!; sleep 0.3; kill -STOP \$p; sleep 3; kill -CONT \$p; wait \$p; echo rc=\$?"
paused="python3 -c 'import ctypes, os, signal; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); os.kill(os.getpid(), signal.SIGSTOP); print(\"resumed\")' & p=\$!; sleep 3; kill -CONT \$p; wait \$p; echo rc=\$?"
cases=(
  "bash -ic under timeout|timeout 20 bash -ic 'echo hi'"
  "bash -ic after setpgid|perl -e 'setpgrp(0, 0); exec @ARGV' bash -ic 'echo hi'"
  "getpass under timeout|timeout 20 python3 -c 'import getpass; getpass.getpass()'"
  "getpass after setpgid|perl -e 'setpgrp(0, 0); exec @ARGV' python3 -c 'import getpass; getpass.getpass()'"
  "paused writer to /dev/tty|$writer"
  "non-dumpable pause|$paused"
)

# One run: the double answers a bash call of $2, then a line of text.
run_case() {
  local bin=$1 command=$2
  python3 - "$command" >"$work/reply.json" <<'PY'
import json, sys
def sse(blocks, stop):
    frames = [{"event": "message_start", "data": {"type": "message_start", "message": {
        "id": "m", "type": "message", "role": "assistant", "content": [], "model": "claude-sonnet-4-6",
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 1}}}}]
    for i, (start, delta) in enumerate(blocks):
        frames.append({"event": "content_block_start", "data": {"type": "content_block_start", "index": i, "content_block": start}})
        frames.append({"event": "content_block_delta", "data": {"type": "content_block_delta", "index": i, "delta": delta}})
        frames.append({"event": "content_block_stop", "data": {"type": "content_block_stop", "index": i}})
    frames.append({"event": "message_delta", "data": {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None}, "usage": {"output_tokens": 1}}})
    frames.append({"event": "message_stop", "data": {"type": "message_stop"}})
    return {"sse": frames}
call = sse([({"type": "tool_use", "id": "toolu_1", "name": "bash", "input": {}},
             {"type": "input_json_delta", "partial_json": json.dumps({"command": sys.argv[1]})})], "tool_use")
text = sse([({"type": "text", "text": ""}, {"type": "text_delta", "text": "ok"})], "end_turn")
print(json.dumps({"replies": [call, text], "fallback": text}))
PY
  "$build/bin/velk-model-double" "$work/reply.json" >"$work/port" &
  local double=$!
  export ANTHROPIC_BASE_URL="http://127.0.0.1:$(wait_for_port "$work/port")" ANTHROPIC_API_KEY=bench-key
  local start end
  start=$(date +%s.%N)
  (cd "$work" && timeout 60 script -qec "'$bin' --model sonnet --output-format json -p 'go' >'$work/out.json'" /dev/null \
    >/dev/null 2>&1) || true
  end=$(date +%s.%N)
  kill "$double" 2>/dev/null || true
  wait "$double" 2>/dev/null || true
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  said=$(python3 - "$work/out.json" <<'PY'
import json, sys
try:
    out = json.load(open(sys.argv[1]))
    record = json.loads(out["tool_results"][0]["output"]) if out.get("tool_results") else {}
except Exception:
    print("no answer"); sys.exit()
def shown(text, keep):
    text = text.strip().replace("\n", " ⏎ ").replace("|", "\\|")
    return text if len(text) <= keep else "…" + text[-keep:]
rc = record.get("returnCodeInterpretation") or "exit_code:0"
print(f"{rc}; out `{shown(record.get('stdout', ''), 30)}`; err `{shown(record.get('stderr', ''), 60)}`")
PY
)
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "| case | build | seconds | result |"
echo "|------|-------|---------|--------|"
for c in "${cases[@]}"; do
  name=${c%%|*}
  command=${c#*|}
  for b in "${builds[@]}"; do
    label=${b%% *}
    bin=${b#* }
    run_case "$bin" "$command"
    echo "| $name | $label | $seconds | $said |"
  done
done
