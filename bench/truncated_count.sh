#!/usr/bin/env bash
# A log cut to nothing while grep_search counts it over its mapping, as
# logrotate's copytruncate does: a count of a pattern that may cross lines
# over a 2 GiB file of source lines, truncated once the file has been read
# through (the count then runs over the mapping). For each build: the peak
# memory, the seconds from the truncation to the end of the search, and
# what it answered; then the same count left alone.
#
#   bench/truncated_count.sh [--base BUILD_DIR] [DELAY_SECONDS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
delay=${1:-1}
cmake --build "$build" --target grep_once >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$root" "$work/source.txt" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1] + "/bench")
from make_grep_trees import source_text, write_repeated
write_repeated(sys.argv[2], source_text(sys.argv[1]), 2 << 30)
EOF
mkdir "$work/logs"
input="{\"pattern\":\"include.{0,80}return\",\"multiline\":true,\"output_mode\":\"count\",\"path\":\"$work/logs\"}"
size=$(stat -c %s "$work/source.txt")

answer() {
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print("%d files, %d matches" % (d["numFiles"], d["numMatches"]))' "$1"
}

trial() {
  local label=$1 grep_once=$2 cut=$3 pid t0 end
  cp "$work/source.txt" "$work/logs/app.log"
  /usr/bin/time -o "$work/time" -f '%M' "$grep_once" "$input" >"$work/out" 2>/dev/null &
  pid=$!
  t0=$(date +%s.%N)
  if [ "$cut" = yes ]; then
    local child=""
    while [ -z "$child" ]; do child=$(pgrep -P "$pid" || true); done
    while [ "$(awk '/rchar/ { print $2 }' "/proc/$child/io" 2>/dev/null || echo 0)" -lt "$size" ]; do
      sleep 0.02
    done
    sleep "$delay"
    truncate -s 0 "$work/logs/app.log"
    t0=$(date +%s.%N)
  fi
  wait "$pid" || true
  end=$(date +%s.%N)
  printf '| %s | %s | %s | %.2f | %s |\n' "$label" "$cut" \
    "$(awk '{ printf "%.0f", $1 / 1024 }' "$work/time")" "$(echo "$end - $t0" | bc)" "$(answer "$work/out")"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; truncated $delay s after the read-through"
echo "| build | truncated | peak MB | s after the cut (or in all) | answer |"
echo "|---|---|---|---|---|"
for cut in yes no; do
  trial velk "$build/bench/grep_once" "$cut"
  [ -n "$base" ] && trial base "$base/bench/grep_once" "$cut"
done
