#!/usr/bin/env bash
# grep_search side by side with rg -uuu (no ignore files, hidden files and
# binary files searched: the walk grep_search does) on the same trees and
# patterns. For each row: the mean time of a few runs (hyperfine), velk's
# time over rg's, and the peak memory of one run (/usr/bin/time).
#
#   bench/grep_trees.sh [--base BUILD_DIR] [TREE...]
#
# Trees (all by default), made by bench/make_grep_trees.py into
# VELK_GREP_TREES (default /tmp/velk-grep-trees) when missing:
#   binary    a 2 GiB binary file and one small text file
#   checkout  this source tree with its build folders
#   huge      one 3 GiB text file without a match of the literal
#   source    one 5.5 MB file of source lines
#
# velk runs bench/grep_once, one grep_search call as the tool runs it; the
# content rows ask for every line (head_limit 0), as rg prints them. With
# --base, the grep_once of another build (which must have it) runs once per
# row, cut at 120 s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(binary checkout huge source)
cmake --build "$build" --target grep_once >/dev/null
data=${VELK_GREP_TREES:-/tmp/velk-grep-trees}
if [ ! -f "$data/.done" ]; then
  echo "generating $data ..." >&2
  python3 "$root/bench/make_grep_trees.py" "$root" "$data"
  touch "$data/.done"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

path_of() {
  case $1 in
    checkout) echo "$root" ;;
    *) echo "$data/$1" ;;
  esac
}

# Mean seconds of a hyperfine run's export.
mean_of() { python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
peak_mb() {
  /usr/bin/time -o "$work/time" -f '%M' "$@" >/dev/null 2>&1 || true
  tail -1 "$work/time" | awk '{ printf "%.0f", $1 / 1024 }'
}

# One row: TREE LABEL INPUT RG_ARGS... (the grep_search input without its
# path, rg's arguments before the path).
row() {
  local tree=$1 label=$2 input=$3
  shift 3
  local dir full runs v r line
  dir=$(path_of "$tree")
  full=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); d["path"]=sys.argv[2]; print(json.dumps(d))' "$input" "$dir")
  local velk_cmd=("$build/bench/grep_once" "$full")
  local rg_cmd=(rg -uuu "$@" "$dir")
  runs=5
  [ "$tree" = huge ] && runs=3
  hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/velk.json" \
    "$(printf '%q ' "${velk_cmd[@]}")" >/dev/null 2>&1
  hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/rg.json" \
    "$(printf '%q ' "${rg_cmd[@]}")" >/dev/null 2>&1
  v=$(mean_of "$work/velk.json")
  r=$(mean_of "$work/rg.json")
  line="| $tree | \`$label\` | $v | $r | $(awk -v a="$v" -v b="$r" 'BEGIN { printf "%.2f", a / b }') | $(peak_mb "${velk_cmd[@]}") | $(peak_mb "${rg_cmd[@]}") |"
  if [ -n "$base" ]; then
    local start b
    start=$(date +%s.%N)
    if timeout 120 "$base/bench/grep_once" "$full" >/dev/null 2>&1; then
      b=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
      line="$line $b | $(peak_mb "$base/bench/grep_once" "$full") |"
    else
      line="$line >120 | – |"
    fi
  fi
  echo "$line"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
header="| tree | pattern | velk s | rg s | velk/rg | velk MB | rg MB |"
[ -n "$base" ] && header="$header base s | base MB |"
echo "$header"
echo "$header" | sed 's/[^|]/-/g'
for t in "${trees[@]}"; do
  row "$t" 'literal' '{"pattern":"velkneedle"}' -l velkneedle
  row "$t" 'literal, content' '{"pattern":"velkneedle","output_mode":"content","head_limit":0}' -n velkneedle
  row "$t" 'alternation' '{"pattern":"foo_bar|baz_qux|velkneedle","output_mode":"content","head_limit":0}' \
    -n 'foo_bar|baz_qux|velkneedle'
  row "$t" '-i' '{"pattern":"VelkNeedle","-i":true,"output_mode":"content","head_limit":0}' -n -i VelkNeedle
  row "$t" '\w+Error' '{"pattern":"\\w+Error","output_mode":"content","head_limit":0}' -n '\w+Error'
  row "$t" '\w+Error, first 250' '{"pattern":"\\w+Error","output_mode":"content"}' -n -m 250 '\w+Error'
  row "$t" '^…$' '{"pattern":"^#include <vector>$","output_mode":"content","head_limit":0}' \
    -n '^#include <vector>$'
  row "$t" '\p{Greek}+' '{"pattern":"\\p{Greek}+","output_mode":"content","head_limit":0}' -n '\p{Greek}+'
  row "$t" '[ae].{50}Q' '{"pattern":"[ae].{50}Q","output_mode":"content","head_limit":0}' -n '[ae].{50}Q'
  row "$t" 'lambda.{0,40}return' '{"pattern":"lambda.{0,40}return","output_mode":"content","head_limit":0}' \
    -n 'lambda.{0,40}return'
  row "$t" 'multiline count' '{"pattern":"\\)\\s*\\{\\s*\\n\\s*return","output_mode":"count","multiline":true}' \
    -U --multiline-dotall --count-matches '\)\s*\{\s*\n\s*return'
done
