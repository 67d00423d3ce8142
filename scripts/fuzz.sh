#!/usr/bin/env bash
# Fuzzes one target with libFuzzer for a given time. Builds the fuzz targets with clang under the
# address and undefined-behaviour sanitizers in build-fuzz/ (KOVRA_FUZZ=ON), starts from the
# committed corpus in tests/fuzz/corpus/TARGET/ (with tests/fuzz/TARGET.dict when there is one)
# and keeps what it finds:
#   build-fuzz/corpus/TARGET/     inputs that reached new code (the committed corpus stays small)
#   build-fuzz/findings/TARGET/   crashes, hangs and leaks, one file per input
# Replay a finding with: build-fuzz/fuzz_TARGET FILE
#
# usage: bash scripts/fuzz.sh TARGET SECONDS [LIBFUZZER_FLAG...]
#   TARGET: config list_scan reformat zip arj lha pak diz journal
#   for example -fork=2 -ignore_crashes=1 to go on past a known finding
set -euo pipefail

targets="config list_scan reformat zip arj lha pak diz journal"
if [ $# -lt 2 ] || ! [[ " $targets " == *" $1 "* ]] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  sed -n '2,13s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
if ! command -v clang++ >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang
fi

# Optimised but with assertions and frame pointers, for fast runs and readable stacks.
build=$top/build-fuzz
mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer" -DKOVRA_SANITIZE=ON -DKOVRA_FUZZ=ON &&
  cmake --build "$build" -j4 --target "fuzz_$target"; } >"$build/fuzz-build.log" 2>&1; then
  cat "$build/fuzz-build.log" >&2
  exit 1
fi

work=$build/corpus/$target
findings=$build/findings/$target
mkdir -p "$work" "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/"
  -print_final_stats=1 "$@")
dict=$top/tests/fuzz/$target.dict
[ -f "$dict" ] && options+=(-dict="$dict")
status=0
# New inputs go to the first directory; the committed corpus is only read.
"$build/fuzz_$target" "${options[@]}" "$work" "$top/tests/fuzz/corpus/$target" || status=$?
echo
echo "fuzz_$target: $(find "$work" -type f | wc -l) inputs in $work"
if [ -n "$(ls -A "$findings")" ]; then
  echo "Findings in $findings:"
  ls -l "$findings"
fi
exit "$status"
