#!/usr/bin/env bash
# What a pre-commit hook leaves at the index before it refuses, and how long
# /commit takes from the hook's end to velk's: a FIFO, the staged index
# grown by a hole of SIZE (1G by default), an index of SIZE of real-looking
# entries, SIZE of zeros. Each shape once per build, cut at 60 s (">60").
#
#   bench/commit_index_shapes.sh [--base BUILD_DIR] [SIZE]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
size=${1:-1G}
cmake --build "$build" --target velk velk-model-double >/dev/null
scratch_with_double '{"fallback": {"text_stream": ["Update the data"]}}'

# An index (version 2) of real-looking entries, SIZE bytes or a little more.
python3 - "$work/entries-index" "$(numfmt --from=iec "$size")" <<'PY'
import hashlib, struct, sys
path, size = sys.argv[1], int(sys.argv[2])
count = size // 80 + 1
with open(path, "wb") as out:
    out.write(b"DIRC" + struct.pack(">II", 2, count))
    stat = struct.pack(">IIIIIIIIII", 1, 0, 1, 0, 2049, 7, 0o100644, 0, 0, 6)
    oid = hashlib.sha1(b"x").digest()
    chunk = []
    for i in range(count):
        name = b"d/%011d.txt" % i  # 17 bytes: 62 + 17 + 1 NUL pad to 80
        chunk.append(stat + oid + struct.pack(">H", len(name)) + name + b"\0")
        if len(chunk) == 100000:
            out.write(b"".join(chunk))
            chunk = []
    out.write(b"".join(chunk) + b"\0" * 20)
PY

velk_builds
table_header "| shape | seconds after the hook |" "base |"
for shape in fifo hole entries zeros; do
  row="| $shape |"
  for b in "${builds[@]}"; do
    velk=${b#* }
    repo="$work/repo-$shape-${b%% *}"
    mkdir -p "$repo"
    (
      cd "$repo"
      init_bench_repo
      echo a >a.txt && git add a.txt && git commit -q -m Start
      echo b >>a.txt
      case $shape in
        fifo) leave='rm -f .git/index && mkfifo .git/index' ;;
        hole) leave="cp .git/index .git/grown && truncate -s +$size .git/grown && mv .git/grown .git/index" ;;
        entries) leave="cp '$work/entries-index' .git/grown && mv .git/grown .git/index" ;;
        zeros) leave="head -c $size /dev/zero >.git/grown && mv .git/grown .git/index" ;;
      esac
      printf '#!/bin/sh\n%s\ndate +%%s.%%N >../hook-end-%s\nexit 1\n' "$leave" "$shape" >.git/hooks/pre-commit
      chmod +x .git/hooks/pre-commit
      if timeout 60 "$velk" --model sonnet <<<'/commit' >/dev/null 2>&1; then
        awk -v a="$(cat "../hook-end-$shape")" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'
      else
        echo ">60"
      fi
    ) >"$work/seconds"
    row="$row $(cat "$work/seconds") |"
    rm -rf "$repo"
  done
  echo "$row"
done
