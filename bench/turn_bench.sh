#!/usr/bin/env bash
# Whole-program measurements of a turn, each next to its anchor: curl -sN
# fetching the same stream from the same model-service double, rg -j1 for the
# search. Peak memory is the median of three runs of /usr/bin/time.
#
#   bench/turn_bench.sh [--base BUILD_DIR] [SECTION...]
#
# Sections (all by default):
#   line      one 10 MB line without line feeds in 100-byte deltas, text mode
#             (and its 1.25/2.5/5 MB prefixes: the time must grow linearly)
#   stream    10 MB of Markdown in 100-byte deltas, text and JSON output;
#             peak memory with 16-byte deltas
#   openai    the same answer from an OpenAI-compatible stream
#   hi        a one-shot "hi" turn
#   search    grep_search content mode against rg -uu -n -j1, on one core
#   resume    --resume of a 50 MB session; one REPL turn on a resumed 100 MB one
#   read_file a read_file call on a 40 MB file, peak memory
#
# With --base, the velk of another build (the commit before a change, say)
# is measured next to this one. Targets: time within 2x of curl (text),
# 1.5x (JSON), 1.2x (hi; search against rg); peak memory within 3x of the
# answer, 2x of a resumed file, 3x of a resumed file after a turn and of a
# file read.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(line stream openai hi search resume read_file)
cmake --build "$build" --target velk velk-model-double search_bench >/dev/null

velk="$build/bin/velk"
double="$build/bin/velk-model-double"
fixtures=${VELK_TURN_FIXTURES:-/tmp/velk-turn-fixtures}
if [ ! -f "$fixtures/.done" ]; then
  echo "generating $fixtures ..." >&2
  python3 "$root/bench/make_turn_fixtures.py" "$fixtures"
  touch "$fixtures/.done"
fi

work=$(mktemp -d)
double_pid=""
stop_double() {
  if [ -n "$double_pid" ]; then
    kill "$double_pid" 2>/dev/null || true
    wait "$double_pid" 2>/dev/null || true
    double_pid=""
  fi
}
cleanup() {
  stop_double
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/cwd"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config"
unset VELK_MODEL VELK_PERMISSION_MODE VELK_API_KEY ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN \
  OPENAI_API_KEY XAI_API_KEY DEEPSEEK_API_KEY NO_COLOR || true
cd "$work/cwd"

# Serves FIXTURE; sets $url.
start_double() {
  stop_double
  rm -f "$work/port"
  "$double" "$fixtures/$1" >"$work/port" &
  double_pid=$!
  url="http://127.0.0.1:$(wait_for_port "$work/port")"
  export ANTHROPIC_BASE_URL="$url" ANTHROPIC_API_KEY=bench-key
  export OPENAI_BASE_URL="$url/v1" OPENAI_API_KEY=bench-key
}

# The builds to measure: "label binary" pairs.
velk_builds "$velk"

# Median peak memory (KB) of three runs of a command.
peak_kb() {
  local runs=() kb
  for _ in 1 2 3; do
    /usr/bin/time -o "$work/time" -f '%M' "$@" >/dev/null 2>&1 || true
    runs+=("$(tail -1 "$work/time")")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p
}

report_peak() {  # LABEL REFERENCE_BYTES cmd...
  local label=$1 ref=$2
  shift 2
  local kb
  kb=$(peak_kb "$@")
  awk -v l="$label" -v kb="$kb" -v ref="$ref" \
    'BEGIN { printf "peak memory, %s: %.1f MB (%.2fx of %.1f MB)\n", l, kb / 1024, kb * 1024 / ref, ref / 1048576 }'
}

curl_stream() {  # PATH -> the curl command line for hyperfine
  echo "curl -sN -o /dev/null -X POST -H 'content-type: application/json' -d '{}' $url$1"
}

# hyperfine over curl and every build's velk with ARGS.
compare() {  # RUNS CURL_PATH velk-args...
  local runs=$1 path=$2
  shift 2
  local cmds=("$(curl_stream "$path")")
  for b in "${builds[@]}"; do cmds+=("${b#* } $*"); done
  hyperfine -N --warmup 1 --runs "$runs" "${cmds[@]}"
}

section_line() {
  echo "== one line without line feeds, 100-byte deltas, text mode"
  for mb in 1.25 2.5 5 10; do
    start_double "line_$mb.json"
    local cmds=()
    for b in "${builds[@]}"; do cmds+=("${b#* } --model sonnet prompt hello"); done
    hyperfine -N --runs 3 "$(curl_stream /v1/messages)" "${cmds[@]}" | grep -E 'Benchmark|Time'
  done
}

section_stream() {
  echo "== 10 MB Markdown answer, 100-byte deltas"
  start_double prose_100.json
  compare 10 /v1/messages --model sonnet prompt hello
  compare 10 /v1/messages --model sonnet --output-format json prompt hello
  for b in "${builds[@]}"; do
    report_peak "${b%% *} text, 100-byte deltas" $((10 << 20)) ${b#* } --model sonnet prompt hello
  done
  start_double prose_16.json
  for b in "${builds[@]}"; do
    report_peak "${b%% *} json, 16-byte deltas" $((10 << 20)) ${b#* } --model sonnet --output-format json prompt hello
    report_peak "${b%% *} text, 16-byte deltas" $((10 << 20)) ${b#* } --model sonnet prompt hello
  done
}

section_openai() {
  echo "== 10 MB answer from an OpenAI-compatible stream, 100-byte deltas"
  start_double openai_100.json
  unset ANTHROPIC_API_KEY
  compare 10 /v1/chat/completions --model gpt-4o --output-format json prompt hello
  compare 10 /v1/chat/completions --model gpt-4o prompt hello
}

section_hi() {
  echo "== one-shot \"hi\" turn"
  start_double hi.json
  compare 100 /v1/messages --model sonnet prompt hi
  compare 100 /v1/messages --model sonnet --output-format json prompt hi
  local kb
  kb=$(peak_kb curl -sN -o /dev/null -X POST -H 'content-type: application/json' -d '{}' "$url/v1/messages")
  echo "peak memory, curl: $((kb / 1024)) MB ($kb KB)"
  for b in "${builds[@]}"; do
    kb=$(peak_kb ${b#* } --model sonnet prompt hi)
    echo "peak memory, ${b%% *} hi: $((kb / 1024)) MB ($kb KB)"
  done
}

section_search() {
  echo "== grep_search content mode on one core (taskset -c 0)"
  local tree=${VELK_SEARCH_TREE:-/tmp/velk-search-tree}
  [ -d "$tree" ] || python3 "$root/bench/make_search_tree.py" "$tree"
  taskset -c 0 "$build/bench/search_bench" --benchmark_filter='Content' \
    --benchmark_min_time=1 2>&1 | grep -E '^BM_|^-|Benchmark'
  if [ -n "$base" ]; then
    echo "-- base"
    taskset -c 0 "$base/bench/search_bench" --benchmark_filter='GrepContent' \
      --benchmark_min_time=1 2>&1 | grep -E '^BM_'
  fi
}

section_resume() {
  echo "== --resume of a 50 MB session"
  local size
  size=$(stat -c %s "$fixtures/session_50.json")
  for b in "${builds[@]}"; do
    cp "$fixtures/session_50.json" "$work/s50.json"
    hyperfine -N --warmup 1 --runs 5 "${b#* } --resume $work/s50.json" | grep -E 'Time'
    report_peak "${b%% *} --resume" "$size" ${b#* } --resume "$work/s50.json"
    report_peak "${b%% *} --resume /status" "$size" ${b#* } --resume "$work/s50.json" /status
  done
  echo "== one REPL turn on a resumed 100 MB session (/resume, a prompt, /exit)"
  size=$(stat -c %s "$fixtures/session_100.json")
  start_double hi.json
  for b in "${builds[@]}"; do
    local runs=() kb t0 t1
    for _ in 1 2 3; do
      cp "$fixtures/session_100.json" "$work/s100.json"
      t0=$(date +%s.%N)
      printf '/resume %s\nhi\n/exit\n' "$work/s100.json" |
        /usr/bin/time -o "$work/time" -f '%M' ${b#* } --model sonnet >/dev/null 2>&1 || true
      kb=$(tail -1 "$work/time")
      t1=$(date +%s.%N)
      runs+=("$kb")
      echo "  ${b%% *}: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
    done
    kb=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)
    awk -v l="${b%% *}" -v kb="$kb" -v ref="$size" \
      'BEGIN { printf "peak memory, %s turn on resumed session: %.1f MB (%.2fx of %.1f MB)\n", l, kb / 1024, kb * 1024 / ref, ref / 1048576 }'
    start_double hi.json  # the double keeps every request it was sent
  done
}

section_read_file() {
  echo "== read_file of a 40 MB file"
  local size kb runs
  size=$(stat -c %s "$fixtures/big.txt")
  for b in "${builds[@]}"; do
    runs=()
    for _ in 1 2 3; do
      start_double read_file.json  # one tool call, then the answer
      /usr/bin/time -o "$work/time" -f '%M' ${b#* } --model sonnet --output-format json prompt read >/dev/null 2>&1 || true
      kb=$(tail -1 "$work/time")
      runs+=("$kb")
    done
    kb=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)
    awk -v l="${b%% *}" -v kb="$kb" -v ref="$size" \
      'BEGIN { printf "peak memory, %s read_file turn: %.1f MB (%.2fx of %.1f MB)\n", l, kb / 1024, kb * 1024 / ref, ref / 1048576 }'
  done
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for s in "${sections[@]}"; do "section_$s"; done
stop_double
