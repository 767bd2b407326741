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
