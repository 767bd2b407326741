#!/usr/bin/env bash
# A paste of MIB mebibytes at the REPL's prompt, then Enter, on a terminal
# (a private tmux server, 80x24) under `ulimit -v KB`, the model out of
# reach (the turn fails unless memory failed it first). For each build:
# velk's peak address space (VmPeak) and resident memory (VmHWM) once the
# paste is in the input and once Enter was answered, the seconds until the
# paste showed, and how Enter ended (the error shown, or velk's exit status).
#
#   bench/paste_memory.sh [--base BUILD_DIR] [MIB] [KB]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mib=${1:-45}
kb=${2:-300000}
cmake --build "$build" --target velk >/dev/null
velk_builds

work=$(mktemp -d)
socket="velk-paste-bench-$$"
socket_path=""
cleanup() {
  tmux -L "$socket" -f /dev/null kill-server 2>/dev/null || true
  # The server leaves its socket behind.
  if [ -n "$socket_path" ]; then rm -f "$socket_path"; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/config" "$work/cwd"
write_lines "$mib" END-OF-PASTE "$work/paste.txt"

status_of() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
screen() { tmux -L "$socket" -f /dev/null capture-pane -p -J -S -3000 -t t; }
wait_screen() {
  for _ in $(seq 1200); do screen | grep -q -e "$1" && return 0; sleep 0.1; done
  return 1
}

printf '%-6s %10s %10s %8s %10s %10s  %s\n' build peak_kb hwm_kb paste_s enter_peak enter_hwm "Enter"
for entry in "${builds[@]}"; do
  read -r label binary <<<"$entry"
  tmux -L "$socket" -f /dev/null kill-server 2>/dev/null || true
  sleep 0.2
  cat >"$work/run.sh" <<RUN
#!/bin/bash
ulimit -v $kb
cd "$work/cwd"
env HOME="$work/home" VELK_CONFIG_HOME="$work/config" ANTHROPIC_BASE_URL=http://127.0.0.1:9 \
  ANTHROPIC_API_KEY=bench TERM=xterm-256color "$binary" --model opus
echo EXITED=\$?
sleep 600
RUN
  chmod +x "$work/run.sh"
  tmux -L "$socket" -f /dev/null new-session -d -s t -x 80 -y 24 "$work/run.sh"
  wait_screen "VELK"
  socket_path=$(tmux -L "$socket" -f /dev/null display-message -p '#{socket_path}')
  pane=$(tmux -L "$socket" -f /dev/null display-message -p -t t '#{pane_pid}')
  pid=$(pgrep -P "$pane" -f "$binary")
  tmux -L "$socket" -f /dev/null load-buffer -b p "$work/paste.txt"
  start=$(date +%s.%N)
  tmux -L "$socket" -f /dev/null paste-buffer -p -b p -t t
  wait_screen "END-OF-PASTE\|EXITED=" || true
  shown=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$(date +%s.%N)")
  peak=$(status_of "$pid" VmPeak || echo -); hwm=$(status_of "$pid" VmHWM || echo -)
  tmux -L "$socket" -f /dev/null send-keys -t t Enter
  wait_screen "Problem\|EXITED=" || true
  sleep 0.5
  enter_peak=$(status_of "$pid" VmPeak 2>/dev/null || echo -); enter_hwm=$(status_of "$pid" VmHWM 2>/dev/null || echo -)
  ended=$(screen | grep -o -e "Problem .*" -e "EXITED=[0-9]*" | head -1 | sed 's/  */ /g' | cut -c1-90)
  printf '%-6s %10s %10s %8s %10s %10s  %s\n' "$label" "$peak" "$hwm" "$shown" "$enter_peak" "$enter_hwm" "$ended"
done
