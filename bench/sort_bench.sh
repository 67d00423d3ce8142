#!/usr/bin/env bash
# Sorts generated boards with Kovra and with the floor (bench/floor.cpp: the same decisions, read
# from Kovra's log, carried out with the least file work and no matching) and prints, for each
# board size, Kovra's time, the floor's time, their ratio, Kovra's time per entry and Kovra's peak
# memory (of the kovra process alone: /usr/bin/time runs kovra itself). The floor runs twice: as
# the least file work, and with --reliable, adding the least that losing nothing under kills and
# power cuts costs (a journal record per entry, a writer check per move, batched flushes, and for
# a copy a look at the upload after it and again, with its writers, before the old name goes).
#
# Each size gets two boards of 5 source areas and 50 areas x 400 keywords: one where a share of
# the listed uploads does not exist (--missing) and one where every entry is placed. Both are
# sorted with /BATCH /Z-; Kovra and the floor take turns on fresh copies (the copy is not timed),
# and the figures are medians. A third board, all placed, has its areas on another file system
# (--copy-dir, a tmpfs by default, reached through drive T:), so that every move is a copy. The
# all-placed board is also sorted with /BATCH (FILE_ID.DIZ written into every ZIP) against the
# floors with --diz (the same rewrites by Kovra's archive writer, in place); those archives hold
# the time of their rewrite, so those runs are checked by their lists, decisions and FILE_ID.DIZ.
#
# Every run is checked: every upload in the area it was built for, none left behind, whole 78-byte
# records, the same log decisions and end state in every run of a board; and the floor's end state
# (every file, every list byte) equal to Kovra's. A broken run is never reported as fast.
#
# /DUP is timed on boards of its own (--dup-sizes; "" leaves it out): every upload placed, and the
# areas holding as many unlisted files as there are entries beforehand, of the uploads' sizes, so
# that every upload has files of its size to be compared with. Each repetition sorts a fresh copy
# without /DUP, a fresh copy with /DUP and no hash cache (cold), and then the same copy again with
# /DUP after its uploads, lists and log are put back as they were (warm: the areas' files are the
# same inodes, so the cache the cold run left holds their hashes). Each run is checked as above.
#
# usage: bash bench/sort_bench.sh [--sizes "20000 50000 100000"] [--reps "5 3 3"] [--missing PCT]
#                                 [--zip-reps N] [--seed N] [--dir DIR] [--copy-dir DIR]
#                                 [--copy-sizes "20000 ..."] [--boards "..."] [--keep]
#                                 [--dup-sizes "20000 100000"] [--dup-reps N]
#   --copy-sizes: the sizes that also get the copying board (all of them unless given)
#   --boards "missing placed copying rewrites": the rows to measure (all of them unless given)
#   --reps gives one count per size (the last one holds for the sizes after it); --zip-reps, when
#   given, the count of the /BATCH runs at every size
set -euo pipefail

sizes="20000 50000 100000" reps="5 3 3" missing=5 zip_reps="" seed=1 dir=${TMPDIR:-/tmp} keep=0
copy_dir=/dev/shm copy_sizes="" boards="missing placed copying rewrites"
dup_sizes="20000 100000" dup_reps=3
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --missing) missing=$2; shift 2 ;;
    --zip-reps) zip_reps=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --copy-dir) copy_dir=$2; shift 2 ;;
    --copy-sizes) copy_sizes=$2; shift 2 ;;
    --boards) boards=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --dup-sizes) dup_sizes=$2; shift 2 ;;
    --dup-reps) dup_reps=$2; shift 2 ;;
    *) sed -n '2,31s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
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
  cmake --build "$build" -j3 --target kovra kovra_generate_board kovra_floor; } \
  >"$build/bench-build.log" 2>&1; then
  cat "$build/bench-build.log" >&2
  exit 1
fi

scratch=$(mktemp -d "$dir/kovra-sort-bench.XXXXXX")
far=$(mktemp -d "$copy_dir/kovra-sort-bench.XXXXXX")
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$scratch" "$far"' EXIT
else
  echo "Keeping $scratch"
fi
calc() { awk "BEGIN { printf \"%.6f\\n\", $1 }"; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
broken=0
fail() {
  echo "BROKEN RUN: $*" >&2
  broken=1
}

# Runs "$@" in directory $1 under /usr/bin/time; sets `seconds`, `mib` and `status`.
timed() {
  local where=$1 begin
  shift
  status=0
  begin=$(date +%s%N)
  (cd "$where" && /usr/bin/time -f '%M' -o "$scratch/time" "$@" \
    >"$scratch/stdout" 2>"$scratch/stderr") || status=$?
  seconds=$(calc "($(date +%s%N) - $begin) / 1e9")
  # After a failure time(1) puts a line of its own before the figure.
  mib=$(calc "$(tail -n 1 "$scratch/time") / 1024")
}

# A fresh copy of board $1 at $scratch/run, written out before anything is timed; the areas of a
# board that keeps them on the other file system ($far_areas set) go to $far/run.
far_areas=""
fresh_copy() {
  rm -rf "$scratch/run"
  cp -a "$1" "$scratch/run"
  sync -f "$scratch/run"
  if [ -n "$far_areas" ]; then
    rm -rf "$far/run"
    cp -a "$far_areas" "$far/run"
    sync -f "$far/run"
  fi
}

# After a run of such a board its areas are brought beside its upload areas, for the checks.
gather_areas() {
  [ -z "$far_areas" ] && return 0
  cp -a "$far/run"/AREA* "$scratch/run/"
}

# What a sorted board holds: every file with its size, and the bytes of every list, digested.
# Kovra's own state directory is left out: the floor keeps none.
end_state() {
  (cd "$1" && find . -path ./kovra.state -prune -o -type f ! -name kovra.log -printf '%P %s\n' |
    LC_ALL=C sort &&
    find . -type f \( -name 'FILES.LST' -o -name 'kovra.bak' \) -print0 | LC_ALL=C sort -z |
    xargs -0 md5sum) | md5sum | cut -d' ' -f1
}

# The bytes of every list of a sorted board, digested.
lists_state() {
  (cd "$1" && find . -type f \( -name 'FILES.LST' -o -name 'kovra.bak' \) -print0 |
    LC_ALL=C sort -z | xargs -0 md5sum) | md5sum | cut -d' ' -f1
}

# The decisions of the last run in a kovra.log: its lines after the header.
decisions() {
  tr -d '\r' <"$1/kovra.log" | tail -n +4 | md5sum | cut -d' ' -f1
}

# Checks the sorted copy $1 of board $2; $3 is 1 when FILE_ID.DIZ must be in the archives.
check_board() {
  local run=$1 board=$2 diz=$3 moved gone files bytes sample count
  moved=$(tr -d '\r' <"$run/kovra.log" | grep ' moved to ' | grep -vc 'could not be moved' || true)
  gone=$(tr -d '\r' <"$run/kovra.log" | grep -c 'Not found in directory ' || true)
  (cd "$run" && find AREA* -type f -name '*.ZIP' | sed 's,/,\\,' | LC_ALL=C sort) >"$scratch/placed"
  if ! cmp -s "$scratch/placed" "$board.expected"; then
    fail "the files do not lie in the areas they were built for:"
    diff "$board.expected" "$scratch/placed" | head -5 >&2
    return 1
  fi
  files=$(find "$run"/UP* -type f -name '*.ZIP' | wc -l)
  bytes=$(cat "$run"/AREA*/FILES.LST | wc -c)
  if [ "$moved" -ne "$(wc -l <"$board.expected")" ] || [ "$gone" -ne "$(wc -l <"$board/missing.txt")" ] ||
    [ "$files" -ne 0 ] || [ $((bytes % 78)) -ne 0 ]; then
    fail "$moved moved, $gone not found, $files left in the upload areas, $bytes bytes of area lists"
    return 1
  fi
  for up in "$board"/UP*; do
    if [ -s "$run/${up##*/}/FILES.LST" ] || ! cmp -s "$up/FILES.LST" "$run/${up##*/}/kovra.bak"; then
      fail "${up##*/}: FILES.LST is not empty or kovra.bak is not the list as it was"
      return 1
    fi
  done
  # A sample of archives: FILE_ID.DIZ there after /BATCH, absent after /Z-.
  while read -r sample; do
    count=$(unzip -Z1 "$run/$sample" | grep -c '^FILE_ID.DIZ$' || true)
    if [ "$count" -ne "$diz" ]; then
      fail "$sample holds $count FILE_ID.DIZ"
      return 1
    fi
  done < <(sed -n '1~997{s,\\,/,;p}' "$board.expected")
}

# Sorts board $1 ($2 runs of each) with kovra /BATCH /Z- and the floor in turns; appends a row.
declare -a rows=()
declare -A peak_of
compare_board() {
  local board=$1 count=$2 label=$3 entries=$4 mode=${5:-z} rep order who ref_state="" ref_log=""
  local kovra_args=(/BATCH /Z-) floor_args=() diz=0
  if [ "$mode" = diz ]; then
    kovra_args=(/BATCH) floor_args=(--diz) diz=1
  fi
  local k_times="" f_times="" r_times="" k_mibs="" ratios="" r_ratios="" k_last f_last r_last
  for rep in $(seq 1 "$count"); do
    # Kovra goes first in odd repetitions and second in even ones, but the very first run is
    # Kovra's, whose log the floor replays.
    order="kovra floor reliable"
    [ $((rep % 2)) -eq 0 ] && order="reliable floor kovra"
    [ "$rep" -eq 1 ] && order="kovra floor reliable"
    for who in $order; do
      fresh_copy "$board"
      if [ "$who" = kovra ]; then
        timed "$scratch/run" "$build/kovra" "${kovra_args[@]}"
      elif [ "$who" = floor ]; then
        timed "$scratch/run" "$build/kovra_floor" "$scratch/replay.log" "${floor_args[@]}"
      else
        timed "$scratch/run" "$build/kovra_floor" "$scratch/replay.log" --reliable "${floor_args[@]}"
      fi
      gather_areas
      local verdict=ok
      if [ "$status" -ne 0 ]; then
        fail "$who ended with status $status: $(head -3 "$scratch/stderr")"
        verdict="exit status $status"
      elif ! check_board "$scratch/run" "$board" "$diz"; then
        verdict="failed its check"
      elif [ "$diz" -eq 1 ] && [ -z "$ref_log" ]; then
        ref_log=$(decisions "$scratch/run")
        ref_state=$(lists_state "$scratch/run")
        cp "$scratch/run/kovra.log" "$scratch/replay.log"
      elif [ "$diz" -eq 1 ]; then
        if [ "$(lists_state "$scratch/run")" != "$ref_state" ] ||
          [ "$(decisions "$scratch/run")" != "$ref_log" ]; then
          fail "the $who's lists or decisions differ from the first run's"
          verdict="lists differ"
        fi
      elif [ -z "$ref_state" ]; then
        # The first Kovra run is the reference; the first floor run is compared with it file by file.
        ref_state=$(end_state "$scratch/run")
        ref_log=$(decisions "$scratch/run")
        cp "$scratch/run/kovra.log" "$scratch/replay.log"
        rm -rf "$scratch/reference"
        mv "$scratch/run" "$scratch/reference"
      elif [ -d "$scratch/reference" ] &&
        ! diff -r --exclude=kovra.log --exclude=kovra.state "$scratch/reference" "$scratch/run" >/dev/null; then
        fail "the $who's end state differs from Kovra's"
        verdict="end state differs from Kovra's"
      elif [ "$(end_state "$scratch/run")" != "$ref_state" ] ||
        [ "$(decisions "$scratch/run")" != "$ref_log" ]; then
        fail "the $who's end state or decisions differ from the first run's"
        verdict="end state differs"
      fi
      [ "$who" = reliable ] && rm -rf "$scratch/reference"
      printf '  %-12s %6d  rep %d  %-8s %8.3f s  %7.1f MiB peak  %s\n' "$label" "$entries" "$rep" \
        "$who" "$seconds" "$mib" "$verdict"
      case $who in
        kovra) k_times+="$seconds " k_mibs+="$mib " k_last=$seconds ;;
        floor) f_times+="$seconds " f_last=$seconds ;;
        reliable) r_times+="$seconds " r_last=$seconds ;;
      esac
    done
    ratios+="$(calc "$k_last / $f_last") "
    r_ratios+="$(calc "$k_last / $r_last") "
  done
  local k f fr r rr m
  k=$(echo "$k_times" | tr ' ' '\n' | grep . | median)
  f=$(echo "$f_times" | tr ' ' '\n' | grep . | median)
  fr=$(echo "$r_times" | tr ' ' '\n' | grep . | median)
  r=$(echo "$ratios" | tr ' ' '\n' | grep . | median)
  rr=$(echo "$r_ratios" | tr ' ' '\n' | grep . | median)
  m=$(echo "$k_mibs" | tr ' ' '\n' | grep . | median)
  peak_of[$label,$entries]=$m
  sort_median=$k
  rows+=("$(printf '%-12s %8d %5d %10.3f %10.3f %7.2f %10.3f %7.2f %10.1f %9.1f' "$label" \
    "$entries" "$count" "$k" "$f" "$r" "$fr" "$rr" "$(calc "$k / $entries * 1e6")" "$m")")
}

# The plan of the smallest all-placed board, once `kovra --help` tells of /PLAN: /PLAN /Z-
# against the /BATCH /Z- sort, and /PLAN (which judges every archive's FILE_ID.DIZ as the sort
# with rewrites does) against that sort and against /BATCH /Z-; medians of 3 each.
plan_row="/PLAN: not offered by this kovra (kovra --help does not mention it); not timed"
plan_hook() {
  local board=$1 entries=$2 sort_seconds=$3 rewrite_seconds=$4 rep times z_times plan planz
  "$build/kovra" --help 2>&1 | grep -q '/PLAN' || return 0
  for rep in 1 2 3; do
    for args in "/PLAN /Z-" "/PLAN"; do
      fresh_copy "$board"
      # shellcheck disable=SC2086
      timed "$scratch/run" "$build/kovra" $args
      if [ "$status" -ne 0 ]; then
        fail "kovra $args ended with status $status: $(head -3 "$scratch/stderr")"
        plan_row="/PLAN: ended with status $status"
        return 0
      fi
      if [ "$args" = "/PLAN" ]; then times+="$seconds"$'\n'; else z_times+="$seconds"$'\n'; fi
    done
  done
  plan=$(printf '%s' "$times" | median)
  planz=$(printf '%s' "$z_times" | median)
  plan_row=$(printf '/PLAN /Z-, all placed, %d entries: %.3f s, %.2f of the /BATCH /Z- sort; /PLAN: %.3f s, %.2f of it' \
    "$entries" "$planz" "$(calc "$planz / $sort_seconds")" "$plan" "$(calc "$plan / $sort_seconds")")
  if [ -n "$rewrite_seconds" ]; then
    plan_row+=$(printf ' and %.2f of the /BATCH sort with rewrites (medians of 3)' \
      "$(calc "$plan / $rewrite_seconds")")
  else
    plan_row+=" (medians of 3)"
  fi
}

# Checks run $1 of board $2 after a /DUP sort: all placed, as without it; appends to the lists.
dup_checked() {
  local who=$1 verdict=ok
  if [ "$status" -ne 0 ]; then
    fail "kovra $who ended with status $status: $(head -3 "$scratch/stderr")"
    verdict="exit status $status"
  elif ! check_board "$scratch/run" "$2" 0; then
    verdict="failed its check"
  fi
  printf '  %-12s %6d  rep %d  %-10s %8.3f s  %7.1f MiB peak  %s\n' "dup board" "$3" "$4" "$who" \
    "$seconds" "$mib" "$verdict"
}

# Board $1 of $3 entries, $2 repetitions: without /DUP, /DUP cold and /DUP warm; appends a row.
declare -a dup_rows=()
dup_compare() {
  local board=$1 count=$2 entries=$3 rep p_times="" c_times="" w_times="" c_mibs="" w_mibs=""
  for rep in $(seq 1 "$count"); do
    fresh_copy "$board"
    timed "$scratch/run" "$build/kovra" /BATCH /Z-
    dup_checked "without" "$board" "$entries" "$rep"
    p_times+="$seconds "
    fresh_copy "$board"
    rm -rf "$scratch/uploads"
    mkdir "$scratch/uploads"
    cp -a "$scratch/run"/UP* "$scratch/uploads"/
    timed "$scratch/run" "$build/kovra" /BATCH /Z- /DUP
    dup_checked "/DUP cold" "$board" "$entries" "$rep"
    c_times+="$seconds " c_mibs+="$mib "
    # The moved uploads out of the areas, the upload areas and lists as they were; the areas'
    # own files stay untouched, and with them the cache's hashes.
    (cd "$scratch/run" && sed 's,\\,/,' "$board.expected" | xargs rm -f &&
      rm -f AREA*/FILES.LST kovra.log && rm -rf UP* && cp -a "$scratch/uploads"/UP* .)
    sync -f "$scratch/run"
    timed "$scratch/run" "$build/kovra" /BATCH /Z- /DUP
    dup_checked "/DUP warm" "$board" "$entries" "$rep"
    w_times+="$seconds " w_mibs+="$mib "
  done
  local p c w
  p=$(echo "$p_times" | tr ' ' '\n' | grep . | median)
  c=$(echo "$c_times" | tr ' ' '\n' | grep . | median)
  w=$(echo "$w_times" | tr ' ' '\n' | grep . | median)
  dup_rows+=("$(printf '%8d %5d %10.3f %10.3f %7.3f %10.3f %7.3f %9.1f %9.1f' "$entries" "$count" \
    "$p" "$c" "$(calc "$c / $p")" "$w" "$(calc "$w / $p")" \
    "$(echo "$c_mibs" | tr ' ' '\n' | grep . | median)" "$(echo "$w_mibs" | tr ' ' '\n' | grep . | median)")")
}

read -ra size_list <<<"$sizes"
read -ra rep_list <<<"$reps"
smallest=${size_list[0]:-0}
for n in "${size_list[@]}"; do [ "$n" -lt "$smallest" ] && smallest=$n; done
echo "Scratch directory $scratch on $(stat -f -c %T "$scratch"), kernel $(uname -r), $(nproc) CPUs"
copying=1
if [ "$(stat -c %d "$scratch")" = "$(stat -c %d "$far")" ]; then
  echo "$copy_dir lies on the scratch directory's file system: no copying board"
  copying=0
else
  echo "Areas of the copying board in $far on $(stat -f -c %T "$far")"
fi
export KOVRA_DRIVE_T=$far/run
for i in "${!size_list[@]}"; do
  n=${size_list[$i]}
  count=${rep_list[$i]:-${rep_list[-1]}}
  kinds=""
  for kind in missing placed; do
    [[ " $boards " == *" $kind "* ]] && kinds+=" $kind"
  done
  # The rewrites are measured on the all-placed board.
  [[ " $boards " == *" rewrites "* && " $kinds " != *" placed "* ]] && kinds+=" placed"
  if [[ " $boards " == *" copying "* ]] && [ "$copying" -eq 1 ] &&
    { [ -z "$copy_sizes" ] || [[ " $copy_sizes " == *" $n "* ]]; }; then
    kinds+=" copying"
  fi
  for kind in $kinds; do
    board=$scratch/board-$kind
    rm -rf "$board"
    pct=0
    [ "$kind" = missing ] && pct=$missing
    far_areas=""
    start=$(date +%s.%N)
    "$build/kovra_generate_board" "$board" --entries "$n" --sources 5 --areas 50 --keywords 400 \
      --missing "$pct" --seed "$seed"
    printf 'Generated in %.1f s\n' "$(calc "$(date +%s.%N) - $start")"
    LC_ALL=C sort "$board/expected.txt" >"$board.expected"
    label="all placed"
    [ "$kind" = missing ] && label="missing $pct%"
    if [ "$kind" = copying ]; then
      label="copying"
      far_areas=$far/areas
      rm -rf "$far_areas"
      mkdir -p "$far_areas"
      mv "$board"/AREA* "$far_areas/"
      sed -i 's/^AREA/T:\\AREA/' "$board/KOVRA.CFG"
    fi
    [[ " $boards " == *" $kind "* ]] || continue
    compare_board "$board" "$count" "$label" "$n"
    [ "$kind" = placed ] && placed_median=$sort_median
  done
  far_areas=""
  rewrite_median=""
  if [[ " $boards " == *" rewrites "* ]]; then
    compare_board "$scratch/board-placed" "${zip_reps:-$count}" "rewrites" "$n" diz
    rewrite_median=$sort_median
  fi
  if [ "$n" -eq "$smallest" ] && [ -n "${placed_median:-}" ]; then
    plan_hook "$scratch/board-placed" "$n" "$placed_median" "$rewrite_median"
  fi
  rm -rf "$scratch"/board-* "$scratch/run" "$far"/*
  far_areas=""
done

for n in $dup_sizes; do
  board=$scratch/board-dup
  rm -rf "$board"
  "$build/kovra_generate_board" "$board" --entries "$n" --sources 5 --areas 50 --keywords 400 \
    --area-files "$n" --seed "$seed"
  LC_ALL=C sort "$board/expected.txt" >"$board.expected"
  dup_compare "$board" "$dup_reps" "$n"
  rm -rf "$board" "$scratch/run" "$scratch/uploads"
done

# Only the /DUP rows when no sort sizes were asked for.
if [ "${#rows[@]}" -gt 0 ]; then
echo
echo "kovra /BATCH /Z- (rewrites: /BATCH) against the floors; boards of 5 source areas, 50 areas x 400 keywords, seed $seed"
printf '%-12s %8s %5s %10s %10s %7s %10s %7s %10s %9s\n' "board" "entries" "runs" "kovra s" \
  "floor s" "ratio" "reliable s" "ratio" "us/entry" "peak MiB"
printf '%s\n' "${rows[@]}"
echo "(times and peak memory are medians; the ratios are medians of the runs' kovra/floor pairs;"
echo " the reliable floor also writes a journal record per entry, checks each moved upload for"
echo " writers and flushes lists and directories before the old names go, as Kovra must, and"
echo " looks at each copied upload after its copy and again, with its writers, before its old name goes;"
echo " the copying board's areas lie on another file system: every move there is a copy;"
echo " rewrites: the all-placed board with FILE_ID.DIZ written into every ZIP, by the floors too)"
largest=${size_list[-1]:-0}
if [ "$largest" -ne "$smallest" ] && [ -n "${peak_of[all placed,$largest]:-}" ]; then
  printf 'Peak memory changes by %+.0f bytes per entry from %d to %d entries (all placed)\n' \
    "$(calc "(${peak_of[all placed,$largest]} - ${peak_of[all placed,$smallest]}) * 1048576 / ($largest - $smallest)")" \
    "$smallest" "$largest"
fi
echo "$plan_row"
fi
if [ "${#dup_rows[@]}" -gt 0 ]; then
  echo
  echo "kovra /BATCH /Z- with /DUP; all placed, and the areas hold as many unlisted files as entries"
  printf '%8s %5s %10s %10s %7s %10s %7s %9s %9s\n' "entries" "runs" "without s" "cold s" "ratio" \
    "warm s" "ratio" "cold MiB" "warm MiB"
  printf '%s\n' "${dup_rows[@]}"
  echo "(medians; cold: no hash cache, so every area file of an upload's size is hashed; warm: the"
  echo " cache of the cold run; the ratios are against the sort without /DUP)"
fi
if [ "$broken" -ne 0 ]; then
  echo "SOME RUNS FAILED: the figures above include broken runs and mean nothing." >&2
  exit 1
fi
