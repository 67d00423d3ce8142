#!/usr/bin/env bash
# What /ADD costs on one upload directory of many files of which some have no entry: a generated
# board of one upload area (100,000 entries by default) loses every hundredth entry from its list,
# its file staying, and is sorted with /BATCH /Z- /ADD; beside it the same board with those entries
# already listed at the end of the list, as /ADD lists them, is sorted with /BATCH /Z-. The two
# runs then make the same decisions, so their difference is what finding and adding the entries
# costs. It is printed beside the time of one listing of the upload directory (ls -f, warm cache).
#
# The whole sort takes seconds, and the difference can hide in its noise; so two closer looks
# follow. The time to the first move (the run killed there, at KOVRA_KILL_AT=move:linked) holds
# everything /ADD does and little else. And strace counts the getdents64 calls of each run: the
# listings it makes.
#
# Both boards are sorted in turns on fresh copies (the copy is not timed); the figures are medians.
# Every run is checked: the decisions of the two boards are the same, line for line, once the
# "added to" lines are left out, and /ADD's run named each unlisted upload once.
#
# usage: bash bench/add_bench.sh [--entries N] [--every N] [--reps N] [--seed N] [--dir DIR]
set -euo pipefail

entries=100000 every=100 reps=3 seed=1 dir=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
  case "$1" in
    --entries) entries=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) sed -n '2,13s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench-add
echo "Building (Release, KOVRA_BENCH=ON) in $build"
mkdir -p "$build"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRA_BENCH=ON &&
  cmake --build "$build" -j3 --target kovra kovra_generate_board; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi

scratch=$(mktemp -d "$dir/kovra-add-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
calc() { awk "BEGIN { printf \"%.6f\\n\", $1 }"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "Generating a board of $entries entries in one upload area"
"$build/kovra_generate_board" "$scratch/gen" --entries "$entries" --sources 1 --seed "$seed" >/dev/null
up=$(find "$scratch/gen" -maxdepth 1 -name 'UP*' -printf '%f\n' | sort | head -1)

# Board B: every $every-th entry leaves the list, its upload stays.
cp -a "$scratch/gen" "$scratch/unlisted"
awk -v every="$every" '!/^  / { n++ } n % every != 0' "$scratch/gen/$up/FILES.LST" \
  >"$scratch/unlisted/$up/FILES.LST"
unlisted=$(($(grep -cv '^  ' "$scratch/gen/$up/FILES.LST") - $(grep -cv '^  ' "$scratch/unlisted/$up/FILES.LST")))

# Board A: those entries listed as /ADD lists them. A run killed right after its append leaves the
# list so; its journal and log go, so that nothing of that run is left to recover.
cp -a "$scratch/unlisted" "$scratch/listed"
{ (cd "$scratch/listed" && KOVRA_KILL_AT=add:listed "$build/kovra" /BATCH /Z- /ADD >/dev/null); } \
  2>/dev/null || true
rm -rf "$scratch/listed/kovra.state" "$scratch/listed/kovra.log"
files=$(find "$scratch/unlisted/$up" -maxdepth 1 -type f ! -name FILES.LST | wc -l)
echo "$up holds $files files, $unlisted of them unlisted"

# Runs kovra with "$@" on a fresh copy of board $1; sets `seconds` and `mib`.
sort_copy() {
  local board=$1 begin
  shift
  rm -rf "$scratch/run"
  cp -a "$board" "$scratch/run"
  sync -f "$scratch/run"
  begin=$(date +%s%N)
  (cd "$scratch/run" && /usr/bin/time -f '%M' -o "$scratch/time" "$build/kovra" "$@" \
    >/dev/null 2>"$scratch/stderr") || {
    echo "BROKEN RUN: kovra $* ended with status $?: $(head -3 "$scratch/stderr")" >&2
    exit 1
  }
  seconds=$(calc "($(date +%s%N) - $begin) / 1e9")
  mib=$(calc "$(tail -n 1 "$scratch/time") / 1024")
}
decisions() { tr -d '\r' <"$scratch/run/kovra.log" | tail -n +4 | grep -v ' added to ' || true; }

a_times="" b_times="" b_mibs="" list_times=""
for rep in $(seq 1 "$reps"); do
  for which in listed unlisted; do
    [ $((rep % 2)) -eq 0 ] && which=$([ "$which" = listed ] && echo unlisted || echo listed)
    if [ "$which" = listed ]; then
      sort_copy "$scratch/listed" /BATCH /Z-
      a_times+="$seconds "
      decisions >"$scratch/listed.decisions"
    else
      sort_copy "$scratch/unlisted" /BATCH /Z- /ADD
      b_times+="$seconds " b_mibs+="$mib "
      decisions >"$scratch/unlisted.decisions"
      added=$(tr -d '\r' <"$scratch/run/kovra.log" | grep -c ' added to ' || true)
      if [ "$added" -ne "$unlisted" ]; then
        echo "BROKEN RUN: /ADD named $added uploads, not $unlisted" >&2
        exit 1
      fi
      # One listing of the directory as it was, with the page cache warm from the run.
      rm -rf "$scratch/run"
      cp -a "$scratch/unlisted" "$scratch/run"
      ls -f "$scratch/run/$up" >/dev/null
      begin=$(date +%s%N)
      ls -f "$scratch/run/$up" >/dev/null
      list_times+="$(calc "($(date +%s%N) - $begin) / 1e9") "
    fi
    printf '  rep %d  %-8s %8.3f s  %7.1f MiB peak\n' "$rep" "$which" "$seconds" "$mib"
  done
  if [ -s "$scratch/listed.decisions" ] && [ -s "$scratch/unlisted.decisions" ] &&
    ! cmp -s "$scratch/listed.decisions" "$scratch/unlisted.decisions"; then
    echo "BROKEN RUN: the two boards were not sorted alike" >&2
    diff "$scratch/listed.decisions" "$scratch/unlisted.decisions" | head -5 >&2
    exit 1
  fi
done

# Runs kovra with "$@" on a fresh copy of board $1 until its first move; sets `seconds`.
to_first_move() {
  local board=$1 begin
  shift
  rm -rf "$scratch/run"
  cp -a "$board" "$scratch/run"
  sync -f "$scratch/run"
  begin=$(date +%s%N)
  { (cd "$scratch/run" && KOVRA_KILL_AT=move:linked "$build/kovra" "$@" >/dev/null 2>&1); } \
    2>/dev/null || true
  seconds=$(calc "($(date +%s%N) - $begin) / 1e9")
}
fa_times="" fb_times=""
for rep in $(seq 1 $((reps * 2 + 1))); do
  to_first_move "$scratch/listed" /BATCH /Z-
  fa_times+="$seconds "
  to_first_move "$scratch/unlisted" /BATCH /Z- /ADD
  fb_times+="$seconds "
done

# The getdents64 calls of a whole run, and the bytes they returned.
listing_calls() {
  local board=$1
  shift
  rm -rf "$scratch/run"
  cp -a "$board" "$scratch/run"
  (cd "$scratch/run" && strace -f --seccomp-bpf -e trace=getdents64 -o "$scratch/strace" "$build/kovra" "$@" \
    >/dev/null 2>&1) || true
  awk '/getdents64/ { n++; b += $NF } END { printf "%d calls, %d bytes", n, b }' "$scratch/strace"
}
a_calls=$(listing_calls "$scratch/listed" /BATCH /Z-)
b_calls=$(listing_calls "$scratch/unlisted" /BATCH /Z- /ADD)

a=$(echo "$a_times" | median)
b=$(echo "$b_times" | median)
l=$(echo "$list_times" | median)
m=$(echo "$b_mibs" | median)
printf '\n%d files, %d unlisted, medians of %d runs each:\n' "$files" "$unlisted" "$reps"
printf '  sort, all listed             %8.3f s\n' "$a"
printf '  sort with /ADD               %8.3f s   %.1f MiB peak\n' "$b" "$m"
printf '  /ADD costs                   %8.3f s\n' "$(calc "$b - $a")"
printf '  one listing (ls -f, warm)    %8.3f s   /ADD = %.2f listings\n' "$l" "$(calc "($b - $a) / $l")"
fa=$(echo "$fa_times" | median)
fb=$(echo "$fb_times" | median)
printf '  to the first move, listed    %8.3f s\n' "$fa"
printf '  to the first move with /ADD  %8.3f s   /ADD = %.3f s = %.2f listings\n' "$fb" \
  "$(calc "$fb - $fa")" "$(calc "($fb - $fa) / $l")"
printf '  getdents64 of a whole sort, all listed: %s\n' "$a_calls"
printf '  getdents64 of a whole sort with /ADD:   %s\n' "$b_calls"
