# Shared by scripts/velk and scripts/test: set up once, configure once.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VELK_BUILD_DIR:-$root/build}"

velk_prepare() {
  local stamp="$build/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$root/scripts/setup" -nt "$stamp" ] ||
     { [ -f "$root/scripts/setup-npm-data" ] && [ "$root/scripts/setup-npm-data" -nt "$stamp" ]; }; then
    "$root/scripts/setup" >&2
    mkdir -p "$build"
    touch "$stamp"
  fi
  # Warnings are errors in our builds; a build folder configured before
  # the option existed gets it once.
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_WERROR=ON "$@" >&2
  elif ! grep -q '^VELK_WERROR:' "$build/CMakeCache.txt" 2>/dev/null; then
    cmake -S "$root" -B "$build" -DVELK_WERROR=ON >&2
  fi
}
