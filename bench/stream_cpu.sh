#!/usr/bin/env bash
# What a streamed answer costs velk itself: 10 MB of Markdown in 100-byte
# deltas (the answer of turn_bench.sh), as an Anthropic and as an
# OpenAI-compatible stream, text output to /dev/null. The streams come from
# bench/sendfile_server, which writes a body prepared beforehand with
# sendfile(2) and is never what a run waits for (against the model double
# the client also waits for the double). Prints hyperfine's wall time and
# the user and system CPU time of curl fetching the same body and of each
# build's velk, side by side in one run.
#
#   bench/stream_cpu.sh [--base BUILD_DIR] [RUNS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${1:-10}
cmake --build "$build" --target velk velk-model-double sendfile_server >/dev/null

work=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/cwd"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config"
unset VELK_MODEL VELK_PERMISSION_MODE VELK_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_BASE_URL \
  XAI_API_KEY DEEPSEEK_API_KEY NO_COLOR || true

# The model double's scripts for the answer, and the bodies it sends.
python3 - "$root/bench" "$work" <<'EOF'
import json, os, random, sys
sys.path.insert(0, sys.argv[1])
import make_turn_fixtures as f
answer = f.prose(10 * f.MB, random.Random(20260126))
for name, script in (("anthropic", f.anthropic(f.cut(answer, 100))), ("openai", f.openai(f.cut(answer, 100)))):
    f.write(os.path.join(sys.argv[2], name + ".json"), script)
EOF
for name in anthropic openai; do
  "$build/bin/velk-model-double" "$work/$name.json" >"$work/port" &
  server_pid=$!
  curl -sN -o "$work/$name.body" -X POST -H 'content-type: application/json' -d '{}' \
    "http://127.0.0.1:$(wait_for_port "$work/port")/v1/messages"
  stop_server
done

velk_builds

measure() {  # NAME PATH velk-args...
  local name=$1 path=$2
  shift 2
  unset ANTHROPIC_BASE_URL ANTHROPIC_API_KEY OPENAI_BASE_URL OPENAI_API_KEY
  rm -f "$work/port"
  "$build/bench/sendfile_server" "$work/$name.body" >"$work/port" &
  server_pid=$!
  local url="http://127.0.0.1:$(wait_for_port "$work/port")"
  # With Anthropic credentials about, an OpenAI model would go there.
  if [ "$name" = anthropic ]; then
    export ANTHROPIC_BASE_URL="$url" ANTHROPIC_API_KEY=bench-key
  else
    export OPENAI_BASE_URL="$url/v1" OPENAI_API_KEY=bench-key
  fi
  local cmds=("curl -sN -o /dev/null -X POST -H 'content-type: application/json' -d '{}' $url$path")
  local labels=("curl")
  for b in "${builds[@]}"; do
    cmds+=("${b#* } $*")
    labels+=("${b%% *}")
  done
  (cd "$work/cwd" && hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/result.json" "${cmds[@]}" >/dev/null)
  python3 - "$work/result.json" "${labels[@]}" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for label, r in zip(sys.argv[2:], results):
    print("  %-5s wall %7.1f ms ± %5.1f   user %7.1f ms   sys %6.1f ms   cpu %7.1f ms" % (
        label, r["mean"] * 1e3, r["stddev"] * 1e3, r["user"] * 1e3, r["system"] * 1e3,
        (r["user"] + r["system"]) * 1e3))
EOF
  stop_server
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $runs runs each"
echo "== 10 MB Markdown answer, 100-byte deltas, Anthropic stream, text output"
measure anthropic /v1/messages --model sonnet prompt hello
echo "== the same, OpenAI-compatible stream"
measure openai /v1/chat/completions --model gpt-4o prompt hello
