#!/usr/bin/env bash
# What a crash of velk leaves running and how long it takes to end it, next
# to another build, with many other processes on the machine: velk's REPL
# on a terminal (tmux) runs, with the bash tool, `setsid sleep`, a program
# that ignores SIGTERM (so the whole grace passes before SIGKILL) and
# `sleep`, then gets SIGSEGV; SIGABRT; or SIGSEGV and SIGABRT 0.2 s after
# it. Listed: how long velk took to die after the first signal, and what of
# the command is still alive once it has. EXTRA processes (default 1500)
# that velk did not start run meanwhile.
#
#   bench/crash_grace.sh [--base BUILD_DIR] [EXTRA]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
extra=${1:-1500}
cmake --build "$build" --target velk velk-model-double >/dev/null
command -v tmux >/dev/null || { echo "tmux not installed" >&2; exit 1; }

token="3708.$$"
call=$(python3 - "$token" <<'PY'
import json, sys
token = sys.argv[1]
command = f"setsid sleep {token}1 & perl -e '$SIG{{TERM}} = \"IGNORE\"; sleep 1000' {token}2 & sleep {token}3"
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
PY
)
scratch_with_double "$call"
velk_builds
socket="velk-crash-grace-$$"
crowd=""
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -z "$crowd" ] || kill -- "-$crowd" 2>/dev/null || true
  if [ -n "$double_pid" ]; then kill "$double_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The other processes of the machine: sleeps in a group of their own.
set -m
(for _ in $(seq "$extra"); do sleep 1000 & done; wait) &
crowd=$!
set +m
for _ in $(seq 200); do [ "$(pgrep -c -g "$crowd" sleep || true)" -ge "$extra" ] && break; sleep 0.05; done

holding_token() { ps -eo pid=,args= | awk -v t="$token" 'index($0, t) && !/awk/ { print $1 }'; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $(ls /proc | grep -c '^[0-9]') processes"
echo "| build | signals | velk died after | left once velk died |"
echo "|-------|---------|-----------------|---------------------|"
for b in "${builds[@]}"; do
  label=${b%% *}
  bin=${b#* }
  for signals in "SEGV" "ABRT" "SEGV ABRT"; do
    tmux -L "$socket" -f /dev/null new-session -d -s c -x 120 -y 40 \
      "cd '$work' && ulimit -c 0 && exec '$bin' --model sonnet"
    for _ in $(seq 200); do
      tmux -L "$socket" capture-pane -p -t c | grep -q VELK && break
      sleep 0.05
    done
    tmux -L "$socket" send-keys -t c -l "run it"
    tmux -L "$socket" send-keys -t c Enter
    for _ in $(seq 400); do
      [ "$(holding_token | wc -l)" -ge 4 ] && break
      sleep 0.05
    done
    velk_pid=$(tmux -L "$socket" display-message -p -t c '#{pane_pid}')
    sleep 0.5
    start=$(date +%s.%N)
    kill -"${signals%% *}" "$velk_pid"
    if [ "$signals" = "SEGV ABRT" ]; then
      sleep 0.2
      kill -ABRT "$velk_pid" 2>/dev/null || true
    fi
    while [ -r "/proc/$velk_pid/stat" ] && ! grep -q ') Z' "/proc/$velk_pid/stat" 2>/dev/null; do
      sleep 0.005
    done
    died=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f ms", (b - a) * 1000 }')
    # What was sent SIGKILL last takes a moment to go.
    sleep 0.3
    left=$(holding_token | xargs -r ps -o args= -p | sed 's/^/`/; s/$/`/' | paste -sd, - || true)
    echo "| $label | SIG${signals// /, SIG} | $died | ${left:-none} |"
    holding_token | xargs -r kill -9 2>/dev/null || true
    tmux -L "$socket" kill-server 2>/dev/null || true
  done
done
