#!/usr/bin/env bash
# Installs what is missing, checks the sources' format, builds Kovra with warnings as errors and
# runs every test, then the tests again under the address and undefined-behaviour sanitizers. One
# line per step when all is well; the logs stay in each build directory and are shown where
# something fails.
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

# format: every C++ source as .clang-format (clang-format 14) would write it.
format() {
  if ! command -v clang-format-14 >/dev/null; then
    echo "format: clang-format-14 is missing (scripts/install-deps.sh installs it)"
    return 1
  fi
  local files
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
  else
    mapfile -t files < <(find src tests bench -name '*.cpp' -o -name '*.h')
  fi
  local unformatted
  mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
    xargs -0 -n 16 -P "$jobs" clang-format-14 --dry-run --Werror 2>&1 |
    sed -n -E 's/^([^:]+):[0-9]+:[0-9]+: error: .*/\1/p' | sort -u)
  if [ ${#unformatted[@]} -ne 0 ]; then
    printf '  %s\n' "${unformatted[@]}"
    echo "format: ${#unformatted[@]} of ${#files[@]} files differ from .clang-format" \
      "(clang-format-14 -i FILE... rewrites them)"
    return 1
  fi
  echo "format: ${#files[@]} files as .clang-format writes them"
}

# layering DIR: the include cycles that the layering test still lets pass, so they stay in sight.
layering() {
  "$1/kovra_layering" src | sed -n 's/^still open: /layering: still open: /p'
}

status=0
format || status=1
suite build "with warnings as errors" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_WERROR=ON ||
  status=1
[ ! -x build/kovra_layering ] || layering build
suite build-asan "with the address and undefined-behaviour sanitizers" -DCMAKE_BUILD_TYPE=Debug \
  -DKOVRA_WERROR=ON -DKOVRA_SANITIZE=ON || status=1
exit "$status"
