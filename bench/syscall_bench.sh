#!/usr/bin/env bash
# The system calls of a sort per entry: `kovra /BATCH /Z-` on a generated board (5 source areas,
# 50 areas x 400 keywords, every upload placed unless --missing) against the two floors of the
# sort bench (bench/floor.cpp, replaying Kovra's kovra.log: the least file work, and --reliable,
# which adds what losing nothing under kills and power cuts costs at its least). Each runs once
# on a fresh copy of the board under `strace -c -f`; the table gives each call's count per entry
# for the three and Kovra's excess over the reliable floor, then the run's user and system time
# per entry measured without strace (medians of --reps runs, taken in turns). Every run must end
# normally and leave the same lists as Kovra's: a broken run is never reported.
#
# usage: bash bench/syscall_bench.sh [--entries N] [--missing PCT] [--reps N] [--seed N]
#                                    [--dir DIR] [--keep]
set -euo pipefail

entries=20000 missing=0 reps=3 seed=1 dir=${TMPDIR:-/tmp} keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --entries) entries=$2; shift 2 ;;
    --missing) missing=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
for tool in strace /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/install-deps.sh)" >&2; exit 1; }
done
build=$top/build-bench
echo "Building (Release, KOVRA_BENCH=ON) in $build"
mkdir -p "$build"
{ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRA_BENCH=ON &&
  cmake --build "$build" -j3 --target kovra kovra_generate_board kovra_floor; } \
  >"$build/syscall-bench-build.log" 2>&1 || { cat "$build/syscall-bench-build.log" >&2; exit 1; }

scratch=$(mktemp -d "$dir/kovra-syscall-bench.XXXXXX")
if [ "$keep" -eq 0 ]; then trap 'rm -rf "$scratch"' EXIT; else echo "Keeping $scratch"; fi
board=$scratch/board
"$build/kovra_generate_board" "$board" --entries "$entries" --sources 5 --areas 50 \
  --keywords 400 --missing "$missing" --seed "$seed" >/dev/null

# The bytes of every list of a sorted board, digested.
lists_state() {
  (cd "$1" && find . -type f \( -name 'FILES.LST' -o -name 'kovra.bak' \) -print0 |
    LC_ALL=C sort -z | xargs -0 md5sum) | md5sum | cut -d' ' -f1
}

# Runs program $1 ("kovra", "floor" or "reliable") on a fresh copy, under the command words
# that follow (a wrapper such as strace, or none); fails on a bad end or other lists than Kovra's.
reference=""
run() {
  local who=$1 status=0
  shift
  rm -rf "$scratch/run"
  cp -a "$board" "$scratch/run"
  sync -f "$scratch/run"
  local program=("$build/kovra" /BATCH /Z-)
  [ "$who" = floor ] && program=("$build/kovra_floor" "$scratch/replay.log")
  [ "$who" = reliable ] && program=("$build/kovra_floor" "$scratch/replay.log" --reliable)
  (cd "$scratch/run" && "$@" "${program[@]}" >/dev/null 2>"$scratch/stderr") || status=$?
  if [ "$status" -ne 0 ]; then
    echo "BROKEN RUN: $who ended with status $status: $(head -3 "$scratch/stderr")" >&2
    exit 1
  fi
  if [ -z "$reference" ]; then
    reference=$(lists_state "$scratch/run")
    cp "$scratch/run/kovra.log" "$scratch/replay.log"
  elif [ "$(lists_state "$scratch/run")" != "$reference" ]; then
    echo "BROKEN RUN: the $who's lists differ from Kovra's" >&2
    exit 1
  fi
}

for who in kovra floor reliable; do
  run "$who" strace -c -f -o "$scratch/$who.strace"
done

# Medians of user and system seconds, without strace, Kovra and the floors in turns.
for rep in $(seq 1 "$reps"); do
  order="kovra floor reliable"
  [ $((rep % 2)) -eq 0 ] && order="reliable floor kovra"
  for who in $order; do
    run "$who" /usr/bin/time -f '%U %S' -o "$scratch/time"
    tail -n 1 "$scratch/time" >>"$scratch/$who.times"
  done
done

echo
echo "System calls per entry, $entries entries ($missing% missing), kovra /BATCH /Z- against the floors"
python3 - "$entries" "$scratch" <<'PY'
import statistics, sys
entries, scratch = int(sys.argv[1]), sys.argv[2]
who = ["kovra", "floor", "reliable"]

def calls(path):
    counts = {}
    for line in open(path):
        f = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
            counts[f[-1]] = int(f[3])
    return counts

c = {w: calls(f"{scratch}/{w}.strace") for w in who}
names = sorted(set().union(*c.values()), key=lambda n: -max(c[w].get(n, 0) for w in who))
print(f"{'call':<18} {'kovra':>8} {'floor':>8} {'reliable':>9} {'kovra-reliable':>15}")
shown = 0
for n in names:
    k, f, r = (c[w].get(n, 0) / entries for w in who)
    if max(k, f, r) < 0.005:
        continue
    shown += 1
    print(f"{n:<18} {k:8.3f} {f:8.3f} {r:9.3f} {k - r:+15.3f}")
k, f, r = (sum(c[w].values()) / entries for w in who)
print(f"{'all calls':<18} {k:8.3f} {f:8.3f} {r:9.3f} {k - r:+15.3f}")
print("(calls made less than once per 200 entries by all three are left out of the rows, not the total)")
for part, index in (("user", 0), ("system", 1)):
    t = [statistics.median(float(l.split()[index]) for l in open(f"{scratch}/{w}.times")) * 1e6 / entries
         for w in who]
    print(f"{part + ' us/entry':<18} {t[0]:8.1f} {t[1]:8.1f} {t[2]:9.1f} {t[0] - t[2]:+15.1f}")
PY
echo "(user and system time: medians of $reps runs each without strace, in turns)"
