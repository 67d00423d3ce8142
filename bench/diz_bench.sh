#!/usr/bin/env bash
# What /DIZ costs: a generated board sorted as it is (/BATCH /Z-) against the same board whose
# every description was moved into its ZIP as FILE_ID.DIZ and left empty in the list (/BATCH /Z-
# /DIZ), so that every entry has its archive read. Both must come to the same decisions; the
# figures are the median times, the time per entry that /DIZ adds, and the system calls made on
# the archives per entry (counted by strace on one run of each).
#
# usage: bash bench/diz_bench.sh [--entries N] [--reps N] [--dir DIR] [--keep]
set -euo pipefail

entries=20000 reps=3 dir=${TMPDIR:-/tmp} keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --entries) entries=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) sed -n '2,8s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
echo "Building (Release, KOVRA_BENCH=ON) in $build"
{ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOVRA_BENCH=ON &&
  cmake --build "$build" -j3 --target kovra kovra_generate_board; } >"$build/diz-bench-build.log" 2>&1 ||
  { cat "$build/diz-bench-build.log" >&2; exit 1; }

scratch=$(mktemp -d "$dir/kovra-diz-bench.XXXXXX")
if [ "$keep" -eq 0 ]; then trap 'rm -rf "$scratch"' EXIT; else echo "Keeping $scratch"; fi

"$build/kovra_generate_board" "$scratch/plain" --entries "$entries" >/dev/null
cp -a "$scratch/plain" "$scratch/diz"
# Every description goes into its archive; the list keeps the facts and the info lines.
python3 - "$scratch/diz" <<'PY'
import glob, os, sys, zipfile
def info(line):
    return any(m in line for m in (b"# Downloads:", b"Uploaded By:", b"No Description"))
for lst in glob.glob(os.path.join(sys.argv[1], "UP*", "FILES.LST")):
    entries, out = [], []
    for line in open(lst, "rb").read().split(b"\r\n"):
        if line.startswith(b"  ") and entries: entries[-1].append(line)
        elif line: entries.append([line])
    for e in entries:
        name = e[0].split(b" ")[0].decode()
        text = [l[34:].rstrip() for l in e if not info(l)]
        out.append(e[0][:34].ljust(76))
        out += [l.ljust(76) for l in e[1:] if info(l)]
        path = os.path.join(os.path.dirname(lst), name)
        if os.path.exists(path):
            with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as z:
                z.writestr("FILE_ID.DIZ", b"\r\n".join(text) + b"\r\n")
    open(lst, "wb").write(b"".join(l + b"\r\n" for l in out))
PY

calc() { awk "BEGIN { printf \"%.6f\\n\", $1 }"; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Sorts a fresh copy of board $1 with the options after it; prints the seconds taken.
sort_copy() {
  local board=$1 begin
  shift
  rm -rf "$scratch/run" && cp -a "$scratch/$board" "$scratch/run" && sync -f "$scratch/run"
  begin=$(date +%s%N)
  (cd "$scratch/run" && "$build/kovra" "$@" >/dev/null 2>&1)
  calc "($(date +%s%N) - $begin) / 1e9"
}
decisions() { tr -d '\r' <"$scratch/run/kovra.log" | tail -n +4 | md5sum | cut -d' ' -f1; }

plain_times="" diz_times=""
for rep in $(seq 1 "$reps"); do
  plain_times+="$(sort_copy plain /BATCH /Z-) "
  plain_log=$(decisions)
  diz_times+="$(sort_copy diz /BATCH /Z- /DIZ) "
  if [ "$(decisions)" != "$plain_log" ]; then
    echo "BROKEN RUN: /DIZ decided otherwise than the descriptions in the list" >&2
    exit 1
  fi
done
p=$(echo "$plain_times" | tr ' ' '\n' | grep . | median)
d=$(echo "$diz_times" | tr ' ' '\n' | grep . | median)
printf '%d entries: /BATCH /Z- %.3f s, /BATCH /Z- /DIZ %.3f s (x%.2f), %.1f us more per entry\n' \
  "$entries" "$p" "$d" "$(calc "$d / $p")" "$(calc "($d - $p) * 1e6 / $entries")"

# The system calls /DIZ adds per entry, from strace's counts of one run of each board.
if command -v strace >/dev/null; then
  for board in plain diz; do
    rm -rf "$scratch/run" && cp -a "$scratch/$board" "$scratch/run"
    opts="/BATCH /Z-"
    [ "$board" = diz ] && opts="/BATCH /Z- /DIZ"
    (cd "$scratch/run" && strace -f -c -o "$scratch/calls.$board" "$build/kovra" $opts >/dev/null 2>&1)
  done
  calls() { awk -v name="$2" '$NF == name { print ($4 ~ /^[0-9]+$/) ? $4 : $3 }' "$scratch/calls.$1"; }
  line="/DIZ adds per entry:"
  for name in openat pread64 newfstatat close; do
    line+=" $name $(calc "($(calls diz $name) - $(calls plain $name)) / $entries")"
  done
  echo "$line"
fi
