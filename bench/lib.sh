# Sourced by the bench scripts: `root` (the source tree), `build` (its build,
# or VELK_BUILD_DIR) and `base`, the build named by a leading
# "--base BUILD_DIR" (taken off the arguments), measured beside this one.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELK_BUILD_DIR:-$root/build}
base=""
if [ "${1:-}" = "--base" ]; then
  base=$2
  shift 2
fi

# The port a server started in the background writes on its first line of
# FILE, once it has (10 s at most).
wait_for_port() {
  for _ in $(seq 200); do [ -s "$1" ] && break; sleep 0.05; done
  head -1 "$1"
}

# A text of $1 MiB in lines of 60 bytes, then the mark $2, in the file $3.
write_lines() {
  python3 -c '
import sys
line = "x" * 59 + "\n"
n = int(sys.argv[1]) * 1024 * 1024 // len(line)
sys.stdout.write(line * n + sys.argv[2])' "$1" "$2" >"$3"
}

# The velk builds measured side by side: "label path" each.
velk_builds() {
  builds=("velk ${1:-$build/bin/velk}")
  if [ -n "$base" ]; then builds+=("base $base/bin/velk"); fi
}

# For the side-by-side scripts, which make a scratch folder `work`: the mean
# seconds of a hyperfine run's export; the peak memory in MB of one run of
# a command; the seconds of one run of a command, or ">120" when it was cut
# there.
mean_of() { python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
peak_mb() {
  /usr/bin/time -o "$work/time" -f '%M' "$@" >/dev/null 2>&1 || true
  tail -1 "$work/time" | awk '{ printf "%.0f", $1 / 1024 }'
}
seconds_of_one_run() {
  local start
  start=$(date +%s.%N)
  if timeout 120 "$@" >/dev/null 2>&1; then
    awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'
  else
    echo ">120"
  fi
}

# The load line and a Markdown table's header: COLUMNS, then BASE_COLUMNS
# when a base build is measured too.
table_header() {
  local header="$1"
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
  [ -n "$base" ] && header="$header $2"
  echo "$header"
  echo "$header" | sed 's/[^|]/-/g'
}

# A scratch folder `work` (removed at exit) with a HOME and configuration of
# its own and git's settings of the machine left out, and the model-service
# double answering as the JSON text $1 says, at ANTHROPIC_BASE_URL.
scratch_with_double() {
  work=$(mktemp -d)
  double_pid=""
  trap 'if [ -n "$double_pid" ]; then kill "$double_pid" 2>/dev/null || true; wait "$double_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
  mkdir -p "$work/home"
  export HOME="$work/home" VELK_CONFIG_HOME="$work/config" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
  unset VELK_MODEL VELK_PERMISSION_MODE VELK_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY NO_COLOR || true
  printf '%s\n' "$1" >"$work/reply.json"
  "$build/bin/velk-model-double" "$work/reply.json" >"$work/port" &
  double_pid=$!
  export ANTHROPIC_BASE_URL="http://127.0.0.1:$(wait_for_port "$work/port")" ANTHROPIC_API_KEY=bench-key
}

# A fresh repository in the current folder, with an identity of its own.
init_bench_repo() {
  git init -q -b main .
  git config user.name Bench
  git config user.email bench@example.invalid
}
