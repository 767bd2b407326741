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

# The velk builds measured side by side: "label path" each.
velk_builds() {
  builds=("velk ${1:-$build/bin/velk}")
  if [ -n "$base" ]; then builds+=("base $base/bin/velk"); fi
}
