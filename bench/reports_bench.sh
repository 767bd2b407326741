#!/usr/bin/env bash
# Reports that quote much outside text, measured with hyperfine against the
# built velk and, with --base, next to the velk of another build:
#
#   bench/reports_bench.sh [--base BUILD_DIR]
#
#   agents   `velk agents` over 5,000 agent files whose descriptions hold
#            non-ASCII text (the control filter's slow path)
#   skills   `velk skills` over 5,000 skill folders, likewise
#   diff     `velk --resume s.json /diff` in a work tree with a 20 MB diff
#            (the report is shown through the control filter)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cmake --build "$build" --target velk >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/cwd/.velk/agents"
export HOME="$work/home" VELK_CONFIG_HOME="$work/config"
unset VELK_MODEL VELK_PERMISSION_MODE ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN OPENAI_API_KEY || true
cd "$work/cwd"

python3 - <<'PY'
import os
for i in range(5000):
    with open(f".velk/agents/a{i}.toml", "w") as f:
        f.write(f'name = "agent {i}"\ndescription = "Prüft Änderungen · {i}"\nmodel = "sonnet"\n')
    os.makedirs(f".velk/skills/s{i}", exist_ok=True)
    with open(f".velk/skills/s{i}/SKILL.md", "w") as f:
        f.write(f"---\nname: skill {i}\ndescription: Übersetzt Texte · {i}\n---\n")
PY
git init -q -b main .
git -c user.name=b -c user.email=b@b commit -q --allow-empty -m start
python3 - <<'PY'
line = "  élan vital · una línea más de texto\n"
with open("big.txt", "w") as f:
    f.write(line * (20 * 1024 * 1024 // len(line.encode())))
PY
git add big.txt
git -c user.name=b -c user.email=b@b commit -q -m big
sed 's/vital/vitale/' big.txt >big.new && mv big.new big.txt
printf '{"messages":[],"version":1}' >s.json

velk_builds
table_header "| case | velk |" " base |"
for case in agents skills diff; do
  row="| $case |"
  for entry in "${builds[@]}"; do
    bin=${entry#* }
    case $case in
      agents) cmd="$bin agents" ;;
      skills) cmd="$bin skills" ;;
      diff) cmd="$bin --resume s.json /diff" ;;
    esac
    hyperfine -N --warmup 2 --runs 20 --export-json "$work/r.json" "$cmd" >/dev/null 2>&1
    row="$row $(mean_of "$work/r.json") s |"
  done
  echo "$row"
done
