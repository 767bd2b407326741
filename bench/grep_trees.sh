#!/usr/bin/env bash
# grep_search side by side with rg -uuu (no ignore files, hidden files and
# binary files searched: the walk grep_search does) on the same trees and
# patterns. For each row: the mean time of a few runs (hyperfine), velk's
# time over rg's, and the peak memory of one run (/usr/bin/time).
#
#   bench/grep_trees.sh [--base BUILD_DIR] [TREE...]
#
# Trees (the first four by default), made by bench/make_grep_trees.py into
# VELK_GREP_TREES (default /tmp/velk-grep-trees) when missing:
#   binary    a 2 GiB binary file and one small text file
#   checkout  this source tree with its build folders
#   huge      one 3 GiB text file without a match of the literal
#   source    one 5.5 MB file of source lines
# and the shapes (make_grep_trees.py --shapes), each with rows of its own:
#   lines4 line256 zeros json   one-line files of 64 MiB to 1 GiB
#   rare      100 MB of source files, a count where the literal is rare
#   deep      a page half way down a 1 GiB file where every line matches
#   small     20,000 small files; also the instructions of one search
#             (callgrind), content beside files_with_matches
# and, made by make_grep_trees.py --pages and --bundles:
#   pages     48 files of 7 MiB where every line matches: pages early and
#             late in their content, with and without context
#   bundles   a node_modules tree of 200 one-line bundles of 1 to 8 MiB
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
for t in "${trees[@]}"; do
  case $t in
    binary | checkout | huge | source) ;;
    bundles)
      if [ ! -f "$data/.bundles-done" ]; then
        echo "generating the bundles in $data ..." >&2
        python3 "$root/bench/make_grep_trees.py" --bundles "$root" "$data"
        touch "$data/.bundles-done"
      fi
      ;;
    pages)
      if [ ! -f "$data/.pages-done" ]; then
        echo "generating $data/pages ..." >&2
        python3 "$root/bench/make_grep_trees.py" --pages "$root" "$data"
        touch "$data/.pages-done"
      fi
      ;;
    *)
      if [ ! -f "$data/.shapes-done" ]; then
        echo "generating the shapes in $data ..." >&2
        python3 "$root/bench/make_grep_trees.py" --shapes "$root" "$data"
        touch "$data/.shapes-done"
      fi
      ;;
  esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

path_of() {
  case $1 in
    checkout) echo "$root" ;;
    *) echo "$data/$1" ;;
  esac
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
  case $tree in huge | deep | zeros | json | line256 | pages) runs=3 ;; esac
  hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/velk.json" \
    "$(printf '%q ' "${velk_cmd[@]}")" >/dev/null 2>&1
  v=$(mean_of "$work/velk.json")
  if [ "${1:-}" = "-" ]; then
    # Nothing rg does is the same search.
    line="| $tree | \`$label\` | $v | – | – | $(peak_mb "${velk_cmd[@]}") | – |"
  else
    hyperfine -N -i --warmup 1 --runs "$runs" --export-json "$work/rg.json" \
      "$(printf '%q ' "${rg_cmd[@]}")" >/dev/null 2>&1
    r=$(mean_of "$work/rg.json")
    line="| $tree | \`$label\` | $v | $r | $(awk -v a="$v" -v b="$r" 'BEGIN { printf "%.2f", a / b }') | $(peak_mb "${velk_cmd[@]}") | $(peak_mb "${rg_cmd[@]}") |"
  fi
  if [ -n "$base" ]; then
    local b
    b=$(seconds_of_one_run "$base/bench/grep_once" "$full")
    if [ "$b" = ">120" ]; then
      line="$line >120 | – |"
    else
      line="$line $b | $(peak_mb "$base/bench/grep_once" "$full") |"
    fi
  fi
  echo "$line"
}

table_header "| tree | pattern | velk s | rg s | velk/rg | velk MB | rg MB |" "base s | base MB |"
# Instructions of one search (callgrind: the same count whatever else the
# machine does), for this build and the base: TREE LABEL INPUT.
instructions() {
  local tree=$1 label=$2 input=$3 full b
  full=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); d["path"]=sys.argv[2]; print(json.dumps(d))' "$input" "$(path_of "$tree")")
  count_of() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" "$full" 2>&1 >/dev/null |
      awk '/Collected/ { printf "%.0f", $NF / 1e6 }'
  }
  line="| $tree | \`$label\` | $(count_of "$build/bench/grep_once") M instructions |"
  for b in $base; do line="$line base $(count_of "$b/bench/grep_once") M |"; done
  echo "$line"
}

shape_rows() {
  case $1 in
    lines4)
      row "$1" 'literal at each line end' '{"pattern":"velkneedle"}' -l velkneedle
      row "$1" 'literal absent' '{"pattern":"velkabsent"}' -l velkabsent
      ;;
    line256)
      row "$1" 'literal at the end' '{"pattern":"velkneedle"}' -l velkneedle
      row "$1" 'literal at the end, count' '{"pattern":"velkneedle","output_mode":"count"}' \
        --count-matches velkneedle
      ;;
    zeros)
      row "$1" 'literal' '{"pattern":"velkneedle"}' -l velkneedle
      row "$1" 'literal, content' '{"pattern":"velkneedle","output_mode":"content","head_limit":0}' -n velkneedle
      row "$1" 'literal, count' '{"pattern":"velkneedle","output_mode":"count"}' --count-matches velkneedle
      ;;
    json)
      row "$1" 'literal absent' '{"pattern":"velkneedle"}' -l velkneedle
      row "$1" 'literal at the start' '{"pattern":"user1234"}' -l user1234
      ;;
    rare)
      row "$1" '[ae].{50}Q, count' '{"pattern":"[ae].{50}Q","output_mode":"count"}' --count-matches '[ae].{50}Q'
      row "$1" '[ae].{50}Q, content' '{"pattern":"[ae].{50}Q","output_mode":"content","head_limit":0}' -n '[ae].{50}Q'
      ;;
    deep)
      local half
      half=$(($(wc -l <"$(path_of deep)/all.txt") / 2))
      row "$1" 'page of 20 half way' "{\"pattern\":\"^\",\"output_mode\":\"content\",\"head_limit\":20,\"offset\":$half}" -
      ;;
    bundles)
      row "$1" 'literal (files), every file' '{"pattern":"velkneedle","head_limit":0}' -l velkneedle
      ;;
    pages)
      local lines
      lines=$(cat "$(path_of pages)"/*.txt | wc -l)
      row "$1" 'page of 250 an eighth in' "{\"pattern\":\"^\",\"output_mode\":\"content\",\"offset\":$((lines / 8))}" -
      row "$1" 'the same, -C 1' "{\"pattern\":\"^\",\"output_mode\":\"content\",\"-C\":1,\"offset\":$((lines * 3 / 8))}" -
      row "$1" 'page of 250 near the end, -C 1' "{\"pattern\":\"^\",\"output_mode\":\"content\",\"-C\":1,\"offset\":$((lines * 3 - 1000))}" -
      ;;
    small)
      row "$1" 'literal (files)' '{"pattern":"velkneedle"}' -l velkneedle
      row "$1" 'literal, content' '{"pattern":"velkneedle","output_mode":"content","head_limit":0}' -n velkneedle
      instructions "$1" 'literal (files)' '{"pattern":"velkneedle"}'
      instructions "$1" 'literal, content' '{"pattern":"velkneedle","output_mode":"content"}'
      ;;
  esac
}

for t in "${trees[@]}"; do
  case $t in binary | checkout | huge | source) ;; *) shape_rows "$t"; continue ;; esac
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
