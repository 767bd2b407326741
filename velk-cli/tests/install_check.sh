#!/usr/bin/env bash
# Installs velk from a build folder as a packager does and checks the install
# on its own:
#   install_check.sh BUILD MODEL_DOUBLE
# `cmake --install BUILD --prefix P` writes nothing outside P; P is then
# moved elsewhere, since velk finds its data from its own place; P/bin/velk
# is stripped, reports the version of the build's velk and answers a one-shot
# prompt from the model-service double, run from another folder, while it
# syncs a plugin bundled in P/share/velk.
set -euo pipefail

build=$(cd "$1" && pwd)
double=$2
scratch=$(mktemp -d)
double_pid=
cleanup() {
  if [ -n "$double_pid" ]; then
    kill "$double_pid" 2>/dev/null || true
    wait "$double_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "install check: $*" >&2
  exit 1
}

"${CMAKE:-cmake}" --install "$build" --prefix "$scratch/prefix" >"$scratch/install.log"
if grep -E '^-- (Installing|Up-to-date): ' "$scratch/install.log" | grep -vF " $scratch/prefix/"; then
  fail "installed outside the prefix $scratch/prefix"
fi
mv "$scratch/prefix" "$scratch/moved"
velk=$scratch/moved/bin/velk
data=$scratch/moved/share/velk
[ -x "$velk" ] || fail "no bin/velk"
[ -d "$data/plugins/bundled" ] || fail "no share/velk/plugins/bundled"
if readelf -S --wide "$velk" | grep -E '\.(debug_[a-z]+|symtab) '; then
  fail "bin/velk is not stripped"
fi

mkdir "$scratch/home" "$scratch/config" "$scratch/elsewhere"
run() {
  (cd "$scratch/elsewhere" &&
    env -i PATH=/usr/bin:/bin TMPDIR="${TMPDIR:-/tmp}" HOME="$scratch/home" \
      VELK_CONFIG_HOME="$scratch/config" "$@")
}
version=$(run "$velk" --version) || fail "velk --version failed"
[ "$version" = "$("$build/bin/velk" --version)" ] || fail "velk --version says: $version"

# A bundled plugin: found only through the moved install's data folder.
mkdir "$data/plugins/bundled/kit"
echo '{"name": "kit", "version": "1.0.0", "description": "kit plugin"}' \
  >"$data/plugins/bundled/kit/plugin.json"
echo '{"replies": [{"text_stream": ["Hello from the double."]}]}' >"$scratch/script.json"
"$double" "$scratch/script.json" >"$scratch/port" &
double_pid=$!
for _ in $(seq 300); do
  grep -q '^[0-9][0-9]*$' "$scratch/port" && break
  kill -0 "$double_pid" 2>/dev/null || fail "the model double did not start"
  sleep 0.1
done
port=$(cat "$scratch/port")
[ -n "$port" ] || fail "the model double gave no port"
answer=$(run ANTHROPIC_BASE_URL="http://127.0.0.1:$port" ANTHROPIC_API_KEY=test-key \
  "$velk" --model sonnet --output-format json -p "Say hello.") || fail "the one-shot turn failed"
grep -qF '"message":"Hello from the double."' <<<"$answer" || fail "unexpected answer: $answer"
grep -qF '"kit@bundled"' "$scratch/config/plugins/installed.json" 2>/dev/null ||
  fail "the bundled plugin was not found"
echo "install check: ok"
