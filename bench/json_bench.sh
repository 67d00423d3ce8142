#!/usr/bin/env bash
# What /JSON costs: sorts a generated board (5 source areas, 50 areas x 400 keywords, a share of
# the uploads missing) with /BATCH /Z- and with /BATCH /Z- /JSON, and plans it with /PLAN and
# /PLAN /JSON, each pair in turns on fresh copies (the copy is not timed; the pair's order swaps
# every repetition, so that a machine growing busier weighs on both alike). Prints for each pair
# the median wall time and the median CPU time (user + sys of the kovra process), the cost of /JSON
# from those medians and the median of the repetitions' own costs; then, with valgrind, the
# instructions of one run of each (callgrind: the same count on a busy machine, where the times
# are not). Every /JSON run is checked: kovra.jsonl holds one whole record per decision line of
# kovra.log, and the end state is that of the run without /JSON.
#
# usage: bash bench/json_bench.sh [--entries N] [--reps N] [--missing PCT] [--seed N] [--dir DIR]
#                                 [--no-instructions]
set -euo pipefail

entries=20000 reps=7 missing=5 seed=1 dir=${TMPDIR:-/tmp} instructions=1
while [ $# -gt 0 ]; do
  case "$1" in
    --entries) entries=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --missing) missing=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --no-instructions) instructions=0; shift ;;
    *) sed -n '2,13s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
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
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

board=$scratch/board
"$build/kovra_generate_board" "$board" --entries "$entries" --sources 5 --areas 50 --keywords 400 \
  --missing "$missing" --seed "$seed" >/dev/null

fresh_copy() {
  rm -rf "$scratch/run"
  cp -a "$board" "$scratch/run"
  sync -f "$scratch/run"
}

# Runs kovra with the given options on a fresh copy; sets `wall` and `cpu` (seconds).
run() {
  fresh_copy
  local status=0
  (cd "$scratch/run" &&
    /usr/bin/time -f '%e %U %S' -o "$scratch/time" "$build/kovra" "$@" >"$scratch/stdout" \
      2>"$scratch/stderr") || status=$?
  if [ "$status" -ne 0 ]; then
    echo "BROKEN RUN: kovra $* ended with status $status: $(head -3 "$scratch/stderr")" >&2
    exit 1
  fi
  read -r wall user sys <"$scratch/time"
  cpu=$(calc "$user + $sys")
}

end_state() {
  (cd "$scratch/run" && find . -type f ! -name 'kovra.log' ! -name 'kovra.jsonl' -printf '%P %s\n' |
    LC_ALL=C sort && find . -name 'FILES.LST' -print0 | LC_ALL=C sort -z | xargs -0 md5sum) | md5sum
}

# The decision lines of the run's kovra.log.
log_decisions() { tr -d '\r' <"$scratch/run/kovra.log" | tail -n +4 | grep -vc '^  ' || true; }

check_json() {
  local recorded
  recorded=$(jq -c 'select(.type == "decision") | .outcome' "$scratch/run/kovra.jsonl" | wc -l)
  if [ "$(log_decisions)" -ne "$recorded" ] || [ "$(end_state)" != "$reference" ]; then
    echo "BROKEN RUN: $(log_decisions) log decisions, $recorded records, or another end state" >&2
    exit 1
  fi
}

# A plan decides as the run: one record per decision the run without /JSON logged.
check_plan() {
  local recorded
  recorded=$(jq -c 'select(.type == "decision") | .outcome' "$scratch/stdout" | wc -l)
  if [ "$recorded" -ne "$decisions" ]; then
    echo "BROKEN RUN: the plan has $recorded records, the run $decisions decisions" >&2
    exit 1
  fi
}

# One run of `who` (plain, json, plan, planjson), checked, its times added to its lists.
measure() {
  local who=$1
  case "$who" in
    plain)
      run /BATCH /Z-
      if [ -z "$reference" ]; then
        reference=$(end_state)
        decisions=$(log_decisions)
      fi
      ;;
    json)
      run /BATCH /Z- /JSON
      [ -z "$reference" ] || check_json
      ;;
    plan)
      run /PLAN
      ;;
    planjson)
      run /PLAN /JSON
      [ -z "$decisions" ] || check_plan
      ;;
  esac
  printf -v "wall_$who" '%s' "$(eval echo "\$wall_$who") $wall"
  printf -v "cpu_$who" '%s' "$(eval echo "\$cpu_$who") $cpu"
  printf '  rep %d  %-9s %7.3f s wall %7.3f s CPU\n' "$rep" "$who" "$wall" "$cpu"
}

printf 'Board: %d entries, %d%% missing, %d repetitions\n' "$entries" "$missing" "$reps"
reference="" decisions=""
wall_plain="" wall_json="" wall_plan="" wall_planjson=""
cpu_plain="" cpu_json="" cpu_plan="" cpu_planjson=""
ratios_batch_wall="" ratios_batch_cpu="" ratios_plan_wall="" ratios_plan_cpu=""
for rep in $(seq 1 "$reps"); do
  for pair in batch plan; do
    if [ "$pair" = batch ]; then a=plain b=json; else a=plan b=planjson; fi
    if [ $((rep % 2)) -eq 1 ]; then measure "$a"; measure "$b"; else measure "$b"; measure "$a"; fi
    last_a=$(eval echo "\$wall_$a" | awk '{print $NF}') last_b=$(eval echo "\$wall_$b" | awk '{print $NF}')
    printf -v "ratios_${pair}_wall" '%s' "$(eval echo "\$ratios_${pair}_wall") $(calc "$last_b / $last_a")"
    last_a=$(eval echo "\$cpu_$a" | awk '{print $NF}') last_b=$(eval echo "\$cpu_$b" | awk '{print $NF}')
    printf -v "ratios_${pair}_cpu" '%s' "$(eval echo "\$ratios_${pair}_cpu") $(calc "$last_b / $last_a")"
  done
done

# The medians of a pair and the cost of /JSON: from the medians, and the median of the reps' own.
report() {
  local pair=$1 a=$2 b=$3 label_a=$4 label_b=$5 kind ma mb mr
  for kind in wall cpu; do
    ma=$(eval echo "\$${kind}_$a" | median)
    mb=$(eval echo "\$${kind}_$b" | median)
    mr=$(eval echo "\$ratios_${pair}_$kind" | median)
    printf '%-18s %-4s %8.3f s\n%-18s %-4s %8.3f s   cost of /JSON: %+.1f%% (median of the pairs: %+.1f%%)\n' \
      "$label_a" "$kind" "$ma" "$label_b" "$kind" "$mb" "$(calc "($mb / $ma - 1) * 100")" \
      "$(calc "($mr - 1) * 100")"
  done
}
echo "Medians of $reps runs each:"
report batch plain json "/BATCH /Z-" "/BATCH /Z- /JSON"
report plan plan planjson "/PLAN" "/PLAN /JSON"

if [ "$instructions" -eq 1 ] && command -v valgrind >/dev/null; then
  echo "Instructions (callgrind, one run each):"
  count() {
    fresh_copy
    (cd "$scratch/run" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$build/kovra" "$@" \
      >/dev/null 2>"$scratch/valgrind") || true
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$scratch/valgrind"
  }
  ip=$(count /BATCH /Z-)
  ij=$(count /BATCH /Z- /JSON)
  printf '/BATCH /Z-          %14d\n/BATCH /Z- /JSON    %14d   cost of /JSON: %+.1f%%\n' \
    "$ip" "$ij" "$(calc "($ij / $ip - 1) * 100")"
  ip=$(count /PLAN)
  ij=$(count /PLAN /JSON)
  printf '/PLAN               %14d\n/PLAN /JSON         %14d   cost of /JSON: %+.1f%%\n' \
    "$ip" "$ij" "$(calc "($ij / $ip - 1) * 100")"
fi
