#!/usr/bin/env bash
# A log cut to nothing while grep_search counts it over its mapping, as
# logrotate's copytruncate does: a count of a pattern that may cross lines
# over a 2 GiB file of source lines, truncated once the file has been read
# through (the count then runs over the mapping). For each build: the peak
# memory, the seconds from the truncation to the end of the search, and
# what it answered; then the same count left alone.
#
# With --lines, the count is one that runs line by line instead (a pattern
# without a line feed: `ERROR [a-z]+ [0-9]+` over a 1 GiB log of mostly such
# entries), and the log is cut DELAY_SECONDS after the search starts.
#
#   bench/truncated_count.sh [--base BUILD_DIR] [--lines] [DELAY_SECONDS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
by_lines=no
if [ "${1:-}" = "--lines" ]; then
  by_lines=yes
  shift
fi
delay=${1:-1}
cmake --build "$build" --target grep_once >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$by_lines" = yes ]; then
  python3 - "$work/source.txt" <<'EOF'
import random, sys
r = random.Random(1)
words = ["disk", "net", "auth", "cache", "queue", "db", "timeout", "parse"]
block = "".join(
    f"2024-05-01T12:{i % 60:02}:{i % 60:02}.{i % 1000:03} {'ERROR' if r.random() < 0.83 else 'INFO'} "
    f"{r.choice(words)} {r.randrange(100000)} request failed for user{r.randrange(1000)}\n"
    for i in range(200000)).encode()
with open(sys.argv[1], "wb") as f:
    for _ in range((1 << 30) // len(block)):
        f.write(block)
EOF
  input="{\"pattern\":\"ERROR [a-z]+ [0-9]+\",\"output_mode\":\"count\",\"path\":\"$work/logs\"}"
  when="$delay s after the search started"
else
  python3 - "$root" "$work/source.txt" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1] + "/bench")
from make_grep_trees import source_text, write_repeated
write_repeated(sys.argv[2], source_text(sys.argv[1]), 2 << 30)
EOF
  input="{\"pattern\":\"include.{0,80}return\",\"multiline\":true,\"output_mode\":\"count\",\"path\":\"$work/logs\"}"
  when="$delay s after the read-through"
fi
mkdir "$work/logs"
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
    while [ "$by_lines" = no ] &&
      [ "$(awk '/rchar/ { print $2 }' "/proc/$child/io" 2>/dev/null || echo 0)" -lt "$size" ]; do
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

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; truncated $when"
echo "| build | truncated | peak MB | s after the cut (or in all) | answer |"
echo "|---|---|---|---|---|"
for cut in yes no; do
  trial velk "$build/bench/grep_once" "$cut"
  [ -n "$base" ] && trial base "$base/bench/grep_once" "$cut"
done
