# Shared by the scripts: run a step with its output kept in a log, shown only when it fails.
# Source it; it is not a command of its own.

# quiet LOG COMMAND...: runs COMMAND with its output appended to LOG. On failure prints LOG
# without the build's progress lines and returns the command's status.
quiet() {
  local log=$1 status=0
  shift
  "$@" >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    grep -v -E '^\[ *[0-9]+%\] (Building|Linking|Built)|^\[[0-9]+/[0-9]+\] ' "$log" || true
    echo "failed: $* (exit status $status; full output in $log)"
  fi
  return "$status"
}

# build DIR CMAKE_OPTION...: configures and builds DIR, logging to DIR/build.log. A new
# directory gets Ninja where it is installed: it compiles the tests beside the code under test.
build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  : >"$dir/build.log"
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  quiet "$dir/build.log" cmake -S . -B "$dir" "${generator[@]}" "$@" &&
    quiet "$dir/build.log" cmake --build "$dir" -j"$jobs"
}

# Every core unless KOVRA_JOBS says otherwise (on a shared machine, say KOVRA_JOBS=4).
jobs=${KOVRA_JOBS:-$(nproc)}
