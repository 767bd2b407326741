#!/usr/bin/env bash
# grep_search with an alternation of many literals (400 and 1000 words) over
# 128 MiB of source lines, in the three output modes, side by side with
# rg -uuu. For each row: the mean time of a few runs (hyperfine), velk's
# time over rg's, and the peak memory of one run (/usr/bin/time).
#
#   bench/many_literals.sh [--base BUILD_DIR]
#
# The text and the alternations are made by bench/make_many_literals.py
# into VELK_MANY_LITERALS (default /tmp/velk-many-literals) when missing.
# With --base, the grep_once of another build runs once per row, cut at
# 120 s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target grep_once >/dev/null
data=${VELK_MANY_LITERALS:-/tmp/velk-many-literals}
if [ ! -f "$data/.done" ]; then
  echo "generating $data ..." >&2
  python3 "$root/bench/make_many_literals.py" "$root" "$data" >&2
  touch "$data/.done"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT


# One row: LABEL PATTERN_FILE MODE FOLD RG_ARGS... (FOLD true or false:
# "-i"; rg's arguments before the pattern).
row() {
  local label=$1 file=$2 mode=$3 fold=$4
  shift 4
  local pattern input v r line
  pattern=$(cat "$file")
  input=$(python3 -c 'import json,sys; print(json.dumps({"pattern": sys.argv[1], "path": sys.argv[2], "output_mode": sys.argv[3], "-i": sys.argv[4] == "true", "head_limit": 0}))' \
    "$pattern" "$data/text" "$mode" "$fold")
  local velk_cmd=("$build/bench/grep_once" "$input")
  local rg_cmd=(rg -uuu "$@" -e "$pattern" "$data/text")
  hyperfine -N -i --warmup 1 --runs 3 --export-json "$work/velk.json" \
    "$(printf '%q ' "${velk_cmd[@]}")" >/dev/null 2>&1
  hyperfine -N -i --warmup 1 --runs 3 --export-json "$work/rg.json" \
    "$(printf '%q ' "${rg_cmd[@]}")" >/dev/null 2>&1
  v=$(mean_of "$work/velk.json")
  r=$(mean_of "$work/rg.json")
  line="| $label | $mode | \`rg $*\` | $v | $r | $(awk -v a="$v" -v b="$r" 'BEGIN { printf "%.2f", a / b }') | $(peak_mb "${velk_cmd[@]}") | $(peak_mb "${rg_cmd[@]}") |"
  [ -n "$base" ] && line="$line $(seconds_of_one_run "$base/bench/grep_once" "$input") |"
  echo "$line"
}

table_header "| literals | mode | rg | velk s | rg s | velk/rg | velk MB | rg MB |" "base s |"
for n in 400 1000; do
  f="$data/alt$n.txt"
  row "$n" "$f" count false --count-matches
  row "$n" "$f" count false -c
  row "$n" "$f" content false -n
  row "$n" "$f" files_with_matches false -l
  row "$n, -i" "$f" count true --count-matches -i
  row "$n, -i" "$f" content true -n -i
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
