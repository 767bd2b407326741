#!/usr/bin/env bash
# velk in git repositories: a one-shot turn in a work tree with a 300 MB
# diff (its peak memory, its time, the size of its system prompt), and the
# start-up in a small repository, where every start asks git for its
# snapshots.
#
#   bench/git_diff_bench.sh [--base BUILD_DIR]
#
# Peak memory is velk's own (bench/peak_rss; the median of three runs), not
# that of the git children it starts; the largest of the whole process tree
# (/usr/bin/time) is printed beside it. With --base, the velk of another
# build (the commit before a change, say) is measured next to this one.
# Target: under 100 MB for the turn in the 300 MB diff.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target velk velk-model-double peak_rss >/dev/null
peak_rss="$build/bench/peak_rss"
double="$build/bin/velk-model-double"

fixtures=${VELK_GIT_FIXTURES:-/tmp/velk-git-fixtures}
big="$fixtures/diff_300"
if [ ! -f "$fixtures/.done" ]; then
  echo "generating $big ..." >&2
  rm -rf "$fixtures"
  python3 "$root/bench/make_diff_repo.py" "$big" 300
  touch "$fixtures/.done"
fi

work=$(mktemp -d)
double_pid=""
cleanup() {
  if [ -n "$double_pid" ]; then kill "$double_pid" 2>/dev/null || true; wait "$double_pid" 2>/dev/null || true; fi
  rm -rf "$work" "$big/.velk"
}
trap cleanup EXIT
mkdir -p "$work/home"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
unset VELK_MODEL VELK_PERMISSION_MODE VELK_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY NO_COLOR || true

echo '{"fallback": {"text_stream": ["Hello! How can I help you today?"]}}' >"$work/hi.json"
"$double" "$work/hi.json" >"$work/port" &
double_pid=$!
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(wait_for_port "$work/port")" ANTHROPIC_API_KEY=bench-key

velk_builds

# A small repository with a change of a few lines.
small="$work/small"
python3 "$root/bench/make_diff_repo.py" "$small" 0 >/dev/null
git -C "$small" checkout -q -- .
printf 'one more line\n' >>"$small/data-0000.txt"

median() { sort -n | sed -n 2p; }

echo "== one-shot turn in a work tree with a $(($(git -C "$big" diff | wc -c) >> 20)) MB diff"
cd "$big"
for b in "${builds[@]}"; do
  label=${b%% *} velk=${b#* }
  own=() tree=()
  for _ in 1 2 3; do
    own+=("$("$peak_rss" "$velk" --model sonnet prompt hi 2>&1 >/dev/null | sed -n 's/^peak_rss_kb //p')")
    /usr/bin/time -o "$work/time" -f '%M' "$velk" --model sonnet prompt hi >/dev/null 2>&1 || true
    tree+=("$(tail -1 "$work/time")")
  done
  kb=$(printf '%s\n' "${own[@]}" | median)
  tree_kb=$(printf '%s\n' "${tree[@]}" | median)
  prompt_bytes=$("$velk" system-prompt | wc -c)
  awk -v l="$label" -v kb="$kb" -v t="$tree_kb" -v p="$prompt_bytes" 'BEGIN {
    printf "peak memory, %s: %.1f MB (largest process of the tree, git included: %.1f MB); system prompt %d bytes\n", l, kb / 1024, t / 1024, p }'
done
cmds=()
for b in "${builds[@]}"; do cmds+=("${b#* } --model sonnet prompt hi"); done
hyperfine -N --warmup 1 --runs 5 "${cmds[@]}"

echo "== start-up in a small repository (system-prompt: instruction files, settings, git snapshots)"
cd "$small"
cmds=()
for b in "${builds[@]}"; do cmds+=("${b#* } system-prompt"); done
hyperfine -N --warmup 5 --runs 50 "${cmds[@]}"
cmds=()
for b in "${builds[@]}"; do cmds+=("${b#* } --model sonnet prompt hi"); done
hyperfine -N --warmup 3 --runs 30 "${cmds[@]}"
