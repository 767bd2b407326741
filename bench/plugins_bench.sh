#!/usr/bin/env bash
# Plugins as the user pays for them, measured with hyperfine against the
# built velk and, with --base, next to the velk of another build:
#
#   bench/plugins_bench.sh [--base BUILD_DIR]
#
#   start     `velk system-prompt` and a one-shot "hi" with eight installed
#             plugins, one bundled and one in an external folder (every
#             start reads them all)
#   install   `/plugins install` of a plugin folder in a piped REPL
#   forked    a one-shot turn whose shell command leaves a background child
#             holding its output: `(sleep 29 &); echo forked`, 3 s time-out
#   tool      a one-shot turn calling a plugin tool that answers at once
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target velk velk-model-double >/dev/null
velk="$build/bin/velk"
double="$build/bin/velk-model-double"

work=$(mktemp -d)
double_pid=""
cleanup() {
  if [ -n "$double_pid" ]; then kill "$double_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/cwd" "$work/bundled/shipped" "$work/ext/outside"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config"
unset VELK_MODEL VELK_PERMISSION_MODE ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY || true
export ANTHROPIC_API_KEY=bench-key
cd "$work/cwd"

manifest() {  # name [tool command]
  local tools="[]"
  [ -n "${2:-}" ] && tools="[{\"name\":\"$1_tool\",\"description\":\"d\",\"inputSchema\":{},\"command\":\"$2\"}]"
  printf '{"name":"%s","version":"1.0.0","description":"%s plugin","tools":%s}' "$1" "$1" "$tools"
}
mkdir -p "$work/config"
printf '{"plugins":{"bundledRoot":"%s","externalDirectories":["%s"]}}' \
  "$work/bundled" "$work/ext" >"$work/config/settings.json"
manifest shipped >"$work/bundled/shipped/plugin.json"
manifest outside >"$work/ext/outside/plugin.json"
for i in 1 2 3 4 5 6 7 8; do
  mkdir -p "$work/src/p$i"
  manifest "p$i" "./run.sh" >"$work/src/p$i/plugin.json"
  printf '#!/bin/sh\necho p%s\n' "$i" >"$work/src/p$i/run.sh"
  chmod +x "$work/src/p$i/run.sh"
  printf '/plugins install %s\n/exit\n' "$work/src/p$i" | "$velk" --model sonnet >/dev/null
done
mkdir -p "$work/src/extra"
manifest extra >"$work/src/extra/plugin.json"

# Runs one velk turn against a double serving SCRIPT, started afresh.
cat >"$work/turn.sh" <<EOF
#!/bin/sh
# turn.sh VELK SCRIPT
"$double" "\$2" >"$work/port.\$\$" &
pid=\$!
while [ ! -s "$work/port.\$\$" ]; do sleep 0.005; done
ANTHROPIC_BASE_URL="http://127.0.0.1:\$(head -1 "$work/port.\$\$")" \
  "\$1" --model sonnet --output-format json -p go >/dev/null
status=\$?
kill \$pid
rm -f "$work/port.\$\$"
exit \$status
EOF
chmod +x "$work/turn.sh"
tool_turn() {  # name input-json
  python3 - "$1" "$2" <<'PY'
import json, sys
name, args = sys.argv[1], sys.argv[2]
def frame(event, data): return {"event": event, "data": data}
start = {"type": "message_start", "message": {"id": "m", "type": "message", "role": "assistant",
         "model": "claude-sonnet-4-6", "content": [], "stop_reason": None, "stop_sequence": None,
         "usage": {"input_tokens": 5, "output_tokens": 0}}}
sse = [frame("message_start", start),
       frame("content_block_start", {"type": "content_block_start", "index": 0,
             "content_block": {"type": "tool_use", "id": "t1", "name": name, "input": {}}}),
       frame("content_block_delta", {"type": "content_block_delta", "index": 0,
             "delta": {"type": "input_json_delta", "partial_json": args}}),
       frame("content_block_stop", {"type": "content_block_stop", "index": 0}),
       frame("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"},
             "usage": {"output_tokens": 1}}),
       frame("message_stop", {"type": "message_stop"})]
print(json.dumps({"replies": [{"sse": sse}], "fallback": {"text_stream": ["done"]}}))
PY
}
tool_turn bash '{"command":"(sleep 29 &); echo forked","timeout":3000}' >"$work/forked.json"
tool_turn p1_tool '{}' >"$work/tool.json"
printf '{"fallback":{"text_stream":["hi"]}}' >"$work/hi.json"

both() {  # hyperfine args... COMMAND-with-VELK
  local args=("${@:1:$#-1}") cmd=${*: -1}
  if [ -n "$base" ]; then
    hyperfine -N "${args[@]}" -n base "${cmd//VELK/$base/bin/velk}" -n this "${cmd//VELK/$velk}"
  else
    hyperfine -N "${args[@]}" -n this "${cmd//VELK/$velk}"
  fi
}

echo "== start with 10 plugins"
both --warmup 3 --runs 40 "VELK system-prompt"
both --warmup 2 --runs 20 "$work/turn.sh VELK $work/hi.json"

echo "== /plugins install"
both --warmup 2 --runs 20 \
  "sh -c 'printf \"/plugins install $work/src/extra\\n/exit\\n\" | VELK --model sonnet'"

echo "== a plugin tool call"
both --warmup 2 --runs 20 "$work/turn.sh VELK $work/tool.json"

echo "== a shell command leaving a background child (3 s time-out)"
both --warmup 1 --runs 5 "$work/turn.sh VELK $work/forked.json"
