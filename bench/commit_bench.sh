#!/usr/bin/env bash
# /commit in a large repository (FILES tracked files, 50000 by default),
# on the road that stages, asks the model and then puts the index back: a
# pre-commit hook refuses, so each run leaves the repository as it found
# it and runs can be repeated. Saving the index before staging and putting
# it back are what a quit or a failure costs. With "split" the index is a
# split index (core.splitIndex): its shared index file, which holds the
# entries, is saved and put back too.
#
#   bench/commit_bench.sh [--base BUILD_DIR] [FILES] [split]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
files=${1:-50000}
cmake --build "$build" --target velk velk-model-double >/dev/null
scratch_with_double '{"fallback": {"text_stream": ["Update the data"]}}'

repo="$work/repo"
mkdir -p "$repo"
cd "$repo"
init_bench_repo
if [ "${2:-}" = split ]; then git config core.splitIndex true; fi
python3 - "$files" <<'PY'
import os, sys
for i in range(int(sys.argv[1])):
    d = "d%03d" % (i % 500)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d.txt" % i), "w") as f:
        f.write("line %d\n" % i)
PY
git add -A && git commit -q -m Start
printf '#!/bin/sh\nexit 1\n' >.git/hooks/pre-commit
chmod +x .git/hooks/pre-commit
echo change >>d000/f000000.txt
echo "index: $(($(stat -c %s .git/index) >> 10)) KiB"
for shared in .git/sharedindex.*; do
  [ -e "$shared" ] && echo "shared index: $(($(stat -c %s "$shared") >> 10)) KiB"
done

velk_builds
printf '/commit\n' >"$work/input"
cmds=()
for b in "${builds[@]}"; do cmds+=("${b#* } --model sonnet <'$work/input' >/dev/null 2>&1"); done
hyperfine --warmup 1 --runs 20 "${cmds[@]}"
# velk's own CPU, without git's: steadier than the wall clock on a busy
# machine. Runs alternate between the builds.
if command -v perf >/dev/null; then
  declare -A cpu
  for _ in $(seq 20); do
    for b in "${builds[@]}"; do
      ms=$(perf stat -x, -e task-clock --no-inherit ${b#* } --model sonnet <"$work/input" 2>&1 >/dev/null |
        awk -F, '/task-clock/ { print $1 }')
      cpu[${b%% *}]="${cpu[${b%% *}]:-} $ms"
    done
  done
  for b in "${builds[@]}"; do
    echo "${b%% *}: velk's own CPU a run, median of 20: $(tr ' ' '\n' <<<"${cpu[${b%% *}]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f ms", v[int((NR + 1) / 2)] }')"
  done
fi
git diff --cached --quiet && echo "the index is as it was"
