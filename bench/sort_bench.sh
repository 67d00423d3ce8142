#!/usr/bin/env bash
# Sorts one generated board several times in two configurations and prints entries per second,
# wall time and peak memory (medians), and the ratio of the two configurations:
#   (a) /BATCH /R- /Z-   entries kept as they are, no FILE_ID.DIZ written
#   (b) /BATCH           entries re-formatted and FILE_ID.DIZ written into every ZIP
# Every run sorts a fresh copy of the board (the copy is not timed) and is checked afterwards:
# every file must lie in the area it was built for, so a broken run is never reported as fast.
#
# usage: bash bench/sort_bench.sh [--entries N] [--areas N] [--keywords N] [--sources N]
#                                 [--seed N] [--reps N] [--keep]
set -euo pipefail

entries=20000 areas=50 keywords=400 sources=2 seed=1 reps=5 keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --entries) entries=$2; shift 2 ;;
    --areas) areas=$2; shift 2 ;;
    --keywords) keywords=$2; shift 2 ;;
    --sources) sources=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,11s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
if [ ! -x /usr/bin/time ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq time
fi

# A build directory of its own, so the developers' build/ keeps its type and options.
build=$top/build-bench
echo "Building (Release, KOVRA_BENCH=ON) in $build"
mkdir -p "$build"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRA_BENCH=ON &&
  cmake --build "$build" -j"$(nproc)" --target kovra kovra_generate_board; } >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kovra-sort-bench.XXXXXX")
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$scratch"' EXIT
else
  echo "Keeping $scratch"
fi
calc() { awk "BEGIN { printf \"%.6f\\n\", $1 }"; }
start=$(date +%s.%N)
"$build/kovra_generate_board" "$scratch/board" --entries "$entries" --areas "$areas" \
  --keywords "$keywords" --sources "$sources" --seed "$seed"
printf 'Generated in %.1f s\n' "$(calc "$(date +%s.%N) - $start")"
sort "$scratch/board/expected.txt" >"$scratch/expected.sorted"

configs=("/BATCH /R- /Z-" "/BATCH")
labels=("(a) /BATCH /R- /Z-" "(b) /BATCH")

# Checks the sorted copy in $1 after configuration $2 (0 or 1); prints the moved count.
check_run() {
  local run=$1 config=$2 moved files bytes sample diz
  moved=$(tr -d '\r' <"$run/kovra.log" | grep ' moved to ' | grep -vc 'could not be moved' || true)
  (cd "$run" && find AREA* -type f -name '*.ZIP' | sed 's,/,\\,' | sort) >"$scratch/placed"
  if ! cmp -s "$scratch/placed" "$scratch/expected.sorted"; then
    echo "BROKEN RUN: the files do not lie in the areas they were built for:" >&2
    diff "$scratch/expected.sorted" "$scratch/placed" | head -5 >&2
    return 1
  fi
  files=$(find "$run"/UP* -type f -name '*.ZIP' | wc -l)
  bytes=$(cat "$run"/AREA*/FILES.LST | wc -c)
  if [ "$moved" -ne "$entries" ] || [ "$files" -ne 0 ] || [ $((bytes % 78)) -ne 0 ]; then
    echo "BROKEN RUN: $moved of $entries moved, $files left in the upload areas," \
      "$bytes bytes of area lists" >&2
    return 1
  fi
  # A sample of archives: FILE_ID.DIZ must be there after (b) and absent after (a).
  while read -r sample; do
    diz=$(unzip -Z1 "$run/$sample" | grep -c '^FILE_ID.DIZ$' || true)
    if [ "$diz" -ne "$config" ]; then
      echo "BROKEN RUN: $sample holds $diz FILE_ID.DIZ after ${configs[$config]}" >&2
      return 1
    fi
  done < <(sed -n '1~997{s,\\,/,;p}' "$scratch/expected.sorted")
  echo "$moved moved, $((bytes / 78)) records"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

declare -a wall rss ratio_wall ratio_rss
broken=0
echo
echo "Each run: a fresh copy of the board, then 'kovra <options>' there under /usr/bin/time"
# The configurations take turns, so a slow spell of the machine falls on both.
for rep in $(seq 1 "$reps"); do
  for c in 0 1; do
    run=$scratch/run
    rm -rf "$run"
    cp -a "$scratch/board" "$run"
    read -ra options <<<"${configs[$c]}"
    status=0
    # Wall time from the shell's clock (time(1) gives only hundredths), peak memory from time(1).
    begin=$(date +%s%N)
    (cd "$run" && /usr/bin/time -f '%M' -o "$scratch/time" "$build/kovra" "${options[@]}" \
      >"$scratch/stdout" 2>"$scratch/stderr") || status=$?
    seconds=$(calc "($(date +%s%N) - $begin) / 1e9")
    # After a failure time(1) puts a line of its own before the figure.
    kib=$(tail -n 1 "$scratch/time")
    if [ "$status" -ne 0 ]; then
      echo "BROKEN RUN: kovra ${configs[$c]} ended with status $status:" >&2
      head -5 "$scratch/stderr" >&2
      broken=1
      verdict="exit status $status"
    elif ! verdict=$(check_run "$run" "$c"); then
      broken=1
      verdict="failed its check"
    fi
    mib=$(calc "$kib / 1024")
    printf '  run %d %-20s %7.3f s  %7.1f MiB peak  %s\n' "$rep" "${labels[$c]}" "$seconds" \
      "$mib" "$verdict"
    wall[c]+="$seconds "
    rss[c]+="$mib "
    [ "$c" -eq 0 ] && { a_seconds=$seconds; a_mib=$mib; }
  done
  ratio_wall+=("$(calc "$seconds / $a_seconds")")
  ratio_rss+=("$(calc "$mib / $a_mib")")
done
rm -rf "$scratch/run"

echo
echo "Board: $entries entries in $sources source areas, $areas areas x $keywords keywords," \
  "seed $seed; medians of $reps runs"
printf '%-20s %12s %10s %10s\n' "configuration" "entries/s" "wall s" "peak MiB"
for c in 0 1; do
  med_wall=$(echo "${wall[$c]}" | tr ' ' '\n' | grep . | median)
  med_rate=$(for s in ${wall[$c]}; do calc "$entries / $s"; done | median)
  med_rss=$(echo "${rss[$c]}" | tr ' ' '\n' | grep . | median)
  printf '%-20s %12.0f %10.3f %10.1f\n' "${labels[$c]}" "$med_rate" "$med_wall" "$med_rss"
done
printf 'ratio (b)/(a), median of the %d pairs run one after the other: wall %.2f, peak memory %.2f\n' \
  "$reps" "$(printf '%s\n' "${ratio_wall[@]}" | median)" "$(printf '%s\n' "${ratio_rss[@]}" | median)"
if [ "$broken" -ne 0 ]; then
  echo "SOME RUNS FAILED: the figures above include broken runs and mean nothing." >&2
  exit 1
fi
