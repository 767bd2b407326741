#!/usr/bin/env bash
# A text of MIB mebibytes (lines of 60 bytes) typed while a turn runs (a
# paste into a busy terminal arrives as keys), and the same text pasted at
# the prompt, on a terminal (a private tmux server, 80x24) with the
# model-service double answering. For each build and way in:
#   - memory per byte of the text, above what velk held before it came:
#     resident once the text waits in the input (rss) and at its peak until
#     then (hwm), the same peak once Enter was answered (send_hwm); address
#     space at its peak until the text waits (peak) and once Enter was
#     answered (send_peak);
#   - key_ms: the milliseconds one key takes with the text in the input
#     (40 keys typed at once, until the last is drawn);
#   - under `ulimit -v KB`: how Enter ended, typed ahead (the error shown,
#     or velk's exit status), and for the paste, how Enter ended, then a
#     key typed into the input the failed prompt left, then Enter again.
# Then start-up: `velk --version` with hyperfine.
#
#   bench/typeahead_memory.sh [--base BUILD_DIR] [MIB] [KB]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mib=${1:-50}
kb=${2:-250000}
cmake --build "$build" --target velk velk-model-double >/dev/null
velk_builds

work=$(mktemp -d)
socket="velk-typeahead-bench-$$"
double_pid=""
cleanup() {
  tmux -L "$socket" -f /dev/null kill-server 2>/dev/null || true
  if [ -n "$double_pid" ]; then kill "$double_pid" 2>/dev/null || true; wait "$double_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/config" "$work/cwd"
write_lines "$mib" END-OF-TEXT "$work/text.txt"
bytes=$(stat -c %s "$work/text.txt")
# Each velk answers a first turn at once (then what it holds is the
# baseline), then a busy one (the text typed ahead during it, or pasted
# after it), then the text.
printf '%s\n' '{"replies": [{"text_stream": ["Ready."]},
  {"text_stream": ["Busy turn done."], "head_delay_ms": 3000}],
  "fallback": {"text_stream": ["Answered."]}}' >"$work/script.json"

t() { tmux -L "$socket" -f /dev/null "$@"; }
screen() { t capture-pane -p -J -S -3000 -t t 2>/dev/null || true; }
wait_screen() {
  for _ in $(seq "${2:-1200}"); do
    t has-session 2>/dev/null || return 1
    screen | grep -q -e "$1" && return 0
    sleep 0.1
  done
  return 1
}
# The input line ends with the end of the text, or a line says what was
# not held, or velk ended.
wait_text_in_input() {
  for _ in $(seq 3000); do
    screen | grep -v '^$' | tail -1 | grep -q -e "END-OF-TEXT" -e "EXITED=" && return 0
    screen | grep -q -e "did not fit\|Not enough memory\|Not all" && return 0
    sleep 0.1
  done
  return 1
}
status_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
per_byte() { awk -v a="$1" -v b="$2" -v n="$bytes" 'BEGIN { printf "%.2f", (a - b) * 1024 / n }'; }
ended() { screen | grep -o -e "Problem .*" -e "EXITED=[0-9]*" -e "Answered\." -e "A paste of .* did not fit" | tail -1 | sed 's/  */ /g' | cut -c1-90; }
# Until an answer, an error, a paste that did not fit (nothing to send), or
# velk's end is on the screen (a long input fills it until then), for at
# most 300 s: a capture of a long input is slow, so the bound is in time.
wait_answer() {
  local deadline=$((SECONDS + 300))
  while [ "$SECONDS" -lt "$deadline" ]; do
    t has-session 2>/dev/null || return 1
    t capture-pane -p -t t | grep -q -e "Answered\." -e "Problem" -e "EXITED=" -e "A paste of .*did not fit" && return 0
    sleep 0.1
  done
  return 1
}

# start BINARY REPLY LIMIT: velk on the tmux server, its pid in `pid`.
start() {
  t kill-server 2>/dev/null || true
  if [ -n "$double_pid" ]; then kill "$double_pid" 2>/dev/null || true; wait "$double_pid" 2>/dev/null || true; fi
  "$build/bin/velk-model-double" "$2" >"$work/port" &
  double_pid=$!
  local port
  port=$(wait_for_port "$work/port")
  cat >"$work/run.sh" <<RUN
#!/bin/bash
ulimit -v $3
cd "$work/cwd"
exec env HOME="$work/home" VELK_CONFIG_HOME="$work/config" ANTHROPIC_BASE_URL=http://127.0.0.1:$port \
  ANTHROPIC_API_KEY=bench TERM=xterm-256color "$1" --model opus
RUN
  chmod +x "$work/run.sh"
  t new-session -d -s t -x 80 -y 24 "$work/run.sh; echo EXITED=\$?; sleep 600"
  wait_screen "VELK"
  local pane
  pane=$(t display-message -p -t t '#{pane_pid}')
  pid=$(pgrep -P "$pane" -x velk)
}

# The first turn.
first_turn() {
  t send-keys -t t -l first
  t send-keys -t t Enter
  wait_screen "Ready\."
  sleep 0.5
}

# bring_text MODE: the busy turn, and the text into the input, typed ahead
# or pasted.
bring_text() {
  t load-buffer -b text "$work/text.txt"
  t send-keys -t t -l go
  t send-keys -t t Enter
  if [ "$1" = typed ]; then
    wait_screen "Thinking.*\|Busy"
    t paste-buffer -b text -t t
    wait_screen "Busy turn done" 3000
  else
    wait_screen "Busy turn done"
    sleep 0.5
    t paste-buffer -p -b text -t t
  fi
  wait_text_in_input
  sleep 1
}

printf '%-5s %-6s %6s %6s %6s %9s %6s %8s\n' build way rss hwm peak send_hwm send_peak key_ms
for entry in "${builds[@]}"; do
  read -r label binary <<<"$entry"
  for way in typed pasted; do
    start "$binary" "$work/script.json" unlimited
    first_turn
    rss0=$(status_of "$pid" VmRSS); size0=$(status_of "$pid" VmSize)
    bring_text "$way"
    rss=$(status_of "$pid" VmRSS); hwm=$(status_of "$pid" VmHWM); peak=$(status_of "$pid" VmPeak)
    keys="KEYS$(printf 'k%.0s' $(seq 36))"
    begin=$(date +%s.%N)
    t send-keys -t t -l "$keys"
    wait_screen "$keys" 3000 || true
    key_ms=$(awk -v a="$begin" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", (b - a) * 1000 / 40 }')
    t send-keys -t t Enter
    wait_answer || true
    sleep 1
    send_hwm=$(status_of "$pid" VmHWM); send_peak=$(status_of "$pid" VmPeak)
    printf '%-5s %-6s %6s %6s %6s %9s %6s %8s\n' "$label" "$way" "$(per_byte "$rss" "$rss0")" \
      "$(per_byte "$hwm" "$rss0")" "$(per_byte "$peak" "$size0")" "$(per_byte "$send_hwm" "$rss0")" \
      "$(per_byte "$send_peak" "$size0")" "$key_ms"
  done
done

echo
echo "== under ulimit -v $kb"
for entry in "${builds[@]}"; do
  read -r label binary <<<"$entry"
  start "$binary" "$work/script.json" "$kb"
  first_turn
  bring_text typed
  t send-keys -t t Enter
  wait_answer || true
  echo "$label typed ahead, Enter: $(ended)"
  start "$binary" "$work/script.json" "$kb"
  first_turn
  bring_text pasted
  t send-keys -t t Enter
  wait_answer || true
  first=$(ended)
  t send-keys -t t -l short
  sleep 2
  t send-keys -t t Enter
  sleep 3
  echo "$label pasted, Enter: $first; then a key and Enter: $(ended)"
done

echo
echo "== start-up"
commands=()
for entry in "${builds[@]}"; do
  read -r label binary <<<"$entry"
  commands+=(-n "$label" "$binary --version")
done
hyperfine -N --warmup 20 --runs 200 "${commands[@]}" 2>&1 | grep -E "Time|±|velk|base" || true
