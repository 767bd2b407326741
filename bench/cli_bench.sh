#!/usr/bin/env bash
# Start-up of the velk program and a one-shot JSON prompt with a 10 MB
# streamed answer, measured with hyperfine against the built binary.
#
#   bench/cli_bench.sh [BUILD_DIR]
#
# Targets: --version and --help under 5 ms median and 15 MB peak memory;
# system-prompt, which starts git for its snapshot, as fast to leave as to
# start; the 10 MB prompt within 1.5x of curl fetching the same stream from
# the same model-service double.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VELK_BUILD_DIR:-$root/build}}
velk="$build/bin/velk"
double="$build/bin/velk-model-double"
cmake --build "$build" --target velk velk-model-double >/dev/null

work=$(mktemp -d)
double_pid=""
cleanup() {
  if [ -n "$double_pid" ]; then kill "$double_pid" 2>/dev/null || true; wait "$double_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/cwd"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config"
unset VELK_MODEL VELK_PERMISSION_MODE ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY || true
cd "$work/cwd"

echo "== start-up"
# /bin/true is the floor of process start-up on this machine.
hyperfine -N --warmup 20 --runs 200 /bin/true "$velk --version" "$velk --help"
# Child processes at start-up (git), and the reaper of orphans, must not hold
# up the exit.
hyperfine -N --warmup 5 --runs 50 "$velk system-prompt"
for args in --version --help; do
  kb=$(/usr/bin/time -f '%M' "$velk" "$args" 2>&1 >/dev/null | tail -1)
  echo "peak memory, velk $args: ${kb} KB"
done

echo "== 10 MB streamed answer"
# 2,560 deltas of 4,096 bytes each.
python3 - "$work/script.json" <<'PY'
import json, sys
chunk = ("lorem ipsum dolor sit amet " * 160)[:4096]
deltas = [chunk] * 2560
json.dump({"fallback": {"text_stream": deltas}}, open(sys.argv[1], "w"))
PY
"$double" "$work/script.json" >"$work/port" &
double_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -1 "$work/port")
url="http://127.0.0.1:$port"
export ANTHROPIC_BASE_URL="$url" ANTHROPIC_API_KEY=bench-key
curl_cmd="curl -sS -o /dev/null -X POST -H 'content-type: application/json' -d '{}' $url/v1/messages"
velk_cmd="$velk --model sonnet --output-format json prompt hello"
if ! $velk_cmd >/dev/null 2>"$work/probe.err"; then
  echo "velk one-shot prompt unavailable in this build:" >&2
  cat "$work/probe.err" >&2
  hyperfine --warmup 2 --runs 10 "$curl_cmd"
  exit 0
fi
hyperfine --warmup 2 --runs 10 "$curl_cmd" "$velk_cmd"
