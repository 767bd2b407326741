#!/usr/bin/env bash
# A service that sends one text-delta line that never ends: the start of an
# Anthropic stream, then `data: {…"text":"xxx…` of MIB mebibytes with no
# line end, served by bench/sendfile_server. Prints, for each build, the
# peak resident memory of velk (bench/peak_rss), the wall time until it gave
# up or was stopped at LIMIT seconds, its exit status and the first line of
# its error report.
#
#   bench/long_line.sh [--base BUILD_DIR] [MIB] [LIMIT]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
mib=${1:-1024}
limit=${2:-150}
cmake --build "$build" --target velk sendfile_server peak_rss >/dev/null

work=$(mktemp -d)
server_pid=""
velk_pid=""
cleanup() {
  for pid in $velk_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/cwd"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config"
unset VELK_MODEL VELK_PERMISSION_MODE VELK_API_KEY VELK_BASE_URL ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY \
  VELK_TEST_IDLE_TIMEOUT_MS VELK_TEST_MAX_EVENT_BYTES || true

{
  printf 'event: message_start\ndata: {"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[],"usage":{"input_tokens":1,"output_tokens":1}}}\n\n'
  printf 'event: content_block_start\ndata: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}\n\n'
  printf 'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"'
  head -c "$((mib * 1024 * 1024))" /dev/zero | tr '\0' x
} >"$work/body"

"$build/bench/sendfile_server" "$work/body" >"$work/port" &
server_pid=$!
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(wait_for_port "$work/port")" ANTHROPIC_API_KEY=bench-key

velk_builds

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; one line of $mib MiB, stopped after ${limit} s"
for b in "${builds[@]}"; do
  label=${b%% *}
  # bench/peak_rss reads velk's own high-water mark as it exits, also when
  # it is stopped here.
  (cd "$work/cwd" && exec "$build/bench/peak_rss" "${b#* }" --model sonnet -p hello >/dev/null 2>"$work/err") &
  velk_pid=$!
  start=$(date +%s.%N)
  stopped=""
  while kill -0 "$velk_pid" 2>/dev/null; do
    if [ "$(echo "$(date +%s.%N) - $start >= $limit" | bc)" = 1 ]; then
      stopped=" (stopped: still running)"
      for child in $(pgrep -P "$velk_pid"); do kill "$child" 2>/dev/null || true; done
      break
    fi
    sleep 0.05
  done
  status=0
  wait "$velk_pid" || status=$?
  velk_pid=""
  end=$(date +%s.%N)
  peak=$(awk '/^peak_rss_kb/ {print $2}' "$work/err")
  printf '  %-5s peak %8s KiB   wall %7.1f s   exit %d%s\n' "$label" "$peak" "$(echo "$end - $start" | bc)" \
    "$status" "$stopped"
  grep -m1 'Problem' "$work/err" | cut -c1-160 | sed 's/^/        /' || true
done
