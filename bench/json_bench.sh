#!/usr/bin/env bash
# What /JSON costs: sorts a generated board (5 source areas, 50 areas x 400 keywords, a share of
# the uploads missing) with /BATCH /Z- and with /BATCH /Z- /JSON in turns on fresh copies (the copy
# is not timed), and plans it with /PLAN and /PLAN /JSON; prints the median times and the cost of
# /JSON as a share of the run without it. Every /JSON run is checked: kovra.jsonl holds one whole
# record per decision line of kovra.log, and the end state is that of the run without /JSON.
#
# usage: bash bench/json_bench.sh [--entries N] [--reps N] [--missing PCT] [--seed N] [--dir DIR]
set -euo pipefail

entries=20000 reps=5 missing=5 seed=1 dir=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
  case "$1" in
    --entries) entries=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --missing) missing=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
echo "Building (Release, KOVRA_BENCH=ON) in $build"
mkdir -p "$build"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRA_BENCH=ON &&
  cmake --build "$build" -j3 --target kovra kovra_generate_board; } >"$build/json-bench-build.log" 2>&1; then
  cat "$build/json-bench-build.log" >&2
  exit 1
fi

scratch=$(mktemp -d "$dir/kovra-json-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
calc() { awk "BEGIN { printf \"%.6f\\n\", $1 }"; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

board=$scratch/board
"$build/kovra_generate_board" "$board" --entries "$entries" --sources 5 --areas 50 --keywords 400 \
  --missing "$missing" --seed "$seed" >/dev/null

# Runs kovra with the given options on a fresh copy; sets `seconds`.
run() {
  rm -rf "$scratch/run"
  cp -a "$board" "$scratch/run"
  sync -f "$scratch/run"
  local begin status=0
  begin=$(date +%s%N)
  (cd "$scratch/run" && "$build/kovra" "$@" >"$scratch/stdout" 2>"$scratch/stderr") || status=$?
  seconds=$(calc "($(date +%s%N) - $begin) / 1e9")
  if [ "$status" -ne 0 ]; then
    echo "BROKEN RUN: kovra $* ended with status $status: $(head -3 "$scratch/stderr")" >&2
    exit 1
  fi
}

end_state() {
  (cd "$scratch/run" && find . -type f ! -name 'kovra.log' ! -name 'kovra.jsonl' -printf '%P %s\n' |
    LC_ALL=C sort && find . -name 'FILES.LST' -print0 | LC_ALL=C sort -z | xargs -0 md5sum) | md5sum
}

check_json() {
  local logged recorded
  logged=$(tr -d '\r' <"$scratch/run/kovra.log" | tail -n +4 | grep -vc '^  ' || true)
  recorded=$(jq -c 'select(.type == "decision") | .outcome' "$scratch/run/kovra.jsonl" | wc -l)
  if [ "$logged" -ne "$recorded" ] || [ "$(end_state)" != "$reference" ]; then
    echo "BROKEN RUN: $logged log decisions, $recorded records, or another end state" >&2
    exit 1
  fi
}

printf 'Board: %d entries, %d%% missing\n' "$entries" "$missing"
reference=""
plain="" json="" plan="" planjson=""
for rep in $(seq 1 "$reps"); do
  order="plain json"
  [ $((rep % 2)) -eq 0 ] && order="json plain"
  for who in $order; do
    if [ "$who" = plain ]; then
      run /BATCH /Z-
      [ -z "$reference" ] && reference=$(end_state)
      plain+="$seconds "
    else
      run /BATCH /Z- /JSON
      json+="$seconds "
      [ -n "$reference" ] && check_json
    fi
    printf '  rep %d  %-16s %8.3f s\n' "$rep" "$who" "$seconds"
  done
  run /PLAN
  plan+="$seconds "
  run /PLAN /JSON
  planjson+="$seconds "
  jq -e . "$scratch/stdout" >/dev/null
done
p=$(echo "$plain" | tr ' ' '\n' | grep . | median)
j=$(echo "$json" | tr ' ' '\n' | grep . | median)
pp=$(echo "$plan" | tr ' ' '\n' | grep . | median)
pj=$(echo "$planjson" | tr ' ' '\n' | grep . | median)
printf '/BATCH /Z-          %8.3f s\n/BATCH /Z- /JSON    %8.3f s   cost of /JSON: %+.1f%%\n' \
  "$p" "$j" "$(calc "($j / $p - 1) * 100")"
printf '/PLAN               %8.3f s\n/PLAN /JSON         %8.3f s   cost of /JSON: %+.1f%%\n' \
  "$pp" "$pj" "$(calc "($pj / $pp - 1) * 100")"
