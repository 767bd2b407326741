#!/usr/bin/env bash
# What a crash of velk leaves running, next to another build: velk's REPL on
# a terminal (tmux) runs `setsid sleep A & sleep B` with the bash tool and
# gets SIGSEGV, then (a fresh velk) SIGABRT. Listed: the command's processes
# still alive once velk has died, and how long velk took to die after the
# signal. What is left is ended afterwards.
#
#   bench/crash_leftovers.sh [--base BUILD_DIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target velk velk-model-double >/dev/null
command -v tmux >/dev/null || { echo "tmux not installed" >&2; exit 1; }

token="3707.$$"
call=$(python3 - "$token" <<'EOF'
import json, sys
token = sys.argv[1]
command = f"setsid sleep {token}1 & sleep {token}2"
frames = [
    {"event": "message_start", "data": {"type": "message_start", "message": {
        "id": "msg_1", "type": "message", "role": "assistant", "content": [], "model": "claude-sonnet-4-6",
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 5, "output_tokens": 1}}}},
    {"event": "content_block_start", "data": {"type": "content_block_start", "index": 0, "content_block": {
        "type": "tool_use", "id": "toolu_1", "name": "bash", "input": {}}}},
    {"event": "content_block_delta", "data": {"type": "content_block_delta", "index": 0, "delta": {
        "type": "input_json_delta", "partial_json": json.dumps({"command": command})}}},
    {"event": "content_block_stop", "data": {"type": "content_block_stop", "index": 0}},
    {"event": "message_delta", "data": {"type": "message_delta", "delta": {
        "stop_reason": "tool_use", "stop_sequence": None}, "usage": {"output_tokens": 7}}},
    {"event": "message_stop", "data": {"type": "message_stop"}},
]
print(json.dumps({"replies": [], "fallback": {"sse": frames}}))
EOF
)
scratch_with_double "$call"
velk_builds
socket="velk-crash-bench-$$"
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; if [ -n "$double_pid" ]; then kill "$double_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

# The pids of processes whose arguments hold the token.
holding_token() { ps -eo pid=,args= | awk -v t="$token" 'index($0, t) && !/awk/ { print $1 }'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "| build | signal | left after velk died | velk died after |"
echo "|-------|--------|----------------------|-----------------|"
for b in "${builds[@]}"; do
  label=${b%% *}
  bin=${b#* }
  for sig in SEGV ABRT; do
    tmux -L "$socket" -f /dev/null new-session -d -s c -x 120 -y 40 \
      "cd '$work' && ulimit -c 0 && exec '$bin' --model sonnet"
    for _ in $(seq 200); do
      tmux -L "$socket" capture-pane -p -t c | grep -q VELK && break
      sleep 0.05
    done
    tmux -L "$socket" send-keys -t c -l "run it"
    tmux -L "$socket" send-keys -t c Enter
    for _ in $(seq 400); do
      [ "$(holding_token | wc -l)" -ge 3 ] && break
      sleep 0.05
    done
    velk_pid=$(tmux -L "$socket" display-message -p -t c '#{pane_pid}')
    sleep 0.2
    start=$(date +%s.%N)
    kill -"$sig" "$velk_pid"
    # Dead once a zombie, whenever tmux collects it.
    while [ -r "/proc/$velk_pid/stat" ] && ! grep -q ') Z' "/proc/$velk_pid/stat" 2>/dev/null; do
      sleep 0.005
    done
    died=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')
    sleep 0.5
    left=$(holding_token | xargs -r ps -o args= -p | sed 's/^/`/; s/$/`/' | paste -sd, - || true)
    echo "| $label | SIG$sig | ${left:-none} | $died |"
    holding_token | xargs -r kill 2>/dev/null || true
    tmux -L "$socket" kill-server 2>/dev/null || true
  done
done
