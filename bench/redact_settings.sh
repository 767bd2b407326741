#!/usr/bin/env bash
# `velk system-prompt` (which shows the settings, their secrets redacted)
# over benign and hostile settings of 40, 80, 140 and 280 KB, side by side
# with another build. For each row: the mean time of a few runs
# (hyperfine), and its ratio to the benign settings of the same size and
# kind (notes for a setting, hooks for a hook command). The shapes are made
# by bench/make_redact_settings.py.
#
#   bench/redact_settings.sh [--base BUILD_DIR] [KB...]
#
# With --base, a build that takes longer than 2 s on a row runs it once,
# cut at 120 s.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(40 80 140 280)
cmake --build "$build" --target velk >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/make_redact_settings.py" "$work/settings" "${sizes[@]}"
mkdir -p "$work/home" "$work/config"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config"

# The mean seconds of `velk system-prompt` in FOLDER, for the velk at PATH.
seconds() {
  local velk=$1 folder=$2 once
  once=$(seconds_of_one_run "$velk" system-prompt --cwd "$folder")
  if [ "$once" = ">120" ] || awk -v s="$once" 'BEGIN { exit !(s > 2) }'; then
    echo "$once"
    return
  fi
  hyperfine -N -i --warmup 2 --runs 10 --export-json "$work/run.json" \
    "$(printf '%q ' "$velk" system-prompt --cwd "$folder")" >/dev/null 2>&1
  mean_of "$work/run.json"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^>/) print "-"; else printf "%.1f", a / b }'; }

table_header "| KB | settings | velk s | × benign |" "base s | × benign |"
for kb in "${sizes[@]}"; do
  declare -A benign=() benign_base=()
  for shape in notes hooks url-text url-hook config htpasswd smb webhook quoted nested heredocs \
    herenest hereops arithops params ticks; do
    folder="$work/settings/$shape-$kb"
    kind=hooks
    case $shape in notes | url-text | webhook) kind=notes ;; esac
    v=$(seconds "$build/bin/velk" "$folder")
    [ "$shape" = "$kind" ] && benign[$kind]=$v
    line="| $kb | $shape | $v | $(ratio "$v" "${benign[$kind]}") |"
    if [ -n "$base" ]; then
      b=$(seconds "$base/bin/velk" "$folder")
      [ "$shape" = "$kind" ] && benign_base[$kind]=$b
      line="$line $b | $(ratio "$b" "${benign_base[$kind]}") |"
    fi
    echo "$line"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
