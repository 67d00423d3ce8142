#!/usr/bin/env bash
# Installs what is missing, builds Kovra with warnings as errors and runs every test, then the
# tests again under the address and undefined-behaviour sanitizers. One line per step when all is
# well; the logs stay in each build directory and are shown where something fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quiet.sh
bash scripts/install-deps.sh

# tests DIR: runs the tests of DIR and prints one line of counts, or the failing tests' output.
tests() {
  local dir=$1 log=$1/ctest.log status=0
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure >"$log" 2>&1 || status=$?
  local total failed skipped
  total=$(sed -n -E 's/.* tests failed out of ([0-9]+)$/\1/p' "$log")
  failed=$(sed -n -E 's/.* ([0-9]+) tests failed out of [0-9]+$/\1/p' "$log")
  skipped=$(grep -c -E '^[[:space:]]+[0-9]+ - .*\(Skipped\)$' "$log" || true)
  if [ "$status" -ne 0 ] || [ -z "$total" ] || [ "$failed" != 0 ]; then
    local routine='^ *Start +[0-9]+: |Test +#[0-9]+: .* +(Passed|\*\*\*Skipped) +[0-9.]+ sec$'
    grep -v -E "$routine" "$log" || true
    echo "$dir: ${failed:-?} of ${total:-?} tests failed (full output in $log)"
    return 1
  fi
  local line="$dir: $((total - skipped)) tests passed"
  [ "$skipped" -eq 0 ] || line+=", $skipped skipped"
  echo "$line"
}

# suite DIR WHAT CMAKE_OPTION...: builds DIR and runs its tests.
suite() {
  local dir=$1
  echo "$dir: building $2 (log: $dir/build.log)"
  shift 2
  build "$dir" "$@" && tests "$dir"
}

status=0
suite build "with warnings as errors" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_WERROR=ON ||
  status=1
suite build-asan "with the address and undefined-behaviour sanitizers" -DCMAKE_BUILD_TYPE=Debug \
  -DKOVRA_WERROR=ON -DKOVRA_SANITIZE=ON || status=1
exit "$status"
