#!/usr/bin/env bash
# Kills the real kovra by SIGKILL at random moments of its runs on a generated board of ZIP
# uploads, sorts every copy to completion and checks it, until the given number of runs has died
# (alternating /BATCH and /BATCH /Z-; the drive D areas on /dev/shm, so that those moves copy).
# Prints each damaged trial, then the figures over all of them: kills, uploads lost, doubled,
# unlisted, torn records, leftover temporaries and archives without their description. Then
# starts two runs on one board at once, again and again: one sorts, the other exits 2.
#
# usage: bash scripts/soak.sh [--seed N] [--kills N] [--entries N] [--board-seed N] [--starts N]
#                             [--power-cuts N]
#   defaults: a seed from the clock (printed, so that a run can be replayed), 200 kills,
#   240 entries, board seed 7, 20 concurrent starts. Exit status 1 when any trial left damage.
#   --power-cuts N: instead of the kills, N power cuts on ext4 images (run by hand, as root):
#   drives C and D each on a loop-mounted image, shut down by EXT4_IOC_SHUTDOWN with
#   EXT4_GOING_FLAGS_NOLOGFLUSH mid-run, then unmounted, e2fsck'd, mounted and sorted again.
#   Exit status 77, with the reason, where that cannot run (not root, no loop devices).
set -euo pipefail

usage() { sed -n '2,17s/^# \{0,1\}//p' "$0" >&2; exit 2; }
args=()
starts=20
while [ $# -gt 0 ]; do
  case "$1" in
    --seed | --kills | --entries | --board-seed | --power-cuts)
      [ $# -ge 2 ] || usage
      args+=("$1" "$2"); shift 2 ;;
    --starts)
      [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage
      starts=$2; shift 2 ;;
    *) usage ;;
  esac
done

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh

# A build directory of its own, so the developers' build/ keeps its type and options.
build=$top/build-soak
echo "Building kovra, kovra_soak and kovra_tests in $build"
mkdir -p "$build"
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" -j"${KOVRA_JOBS:-$(nproc)}" --target kovra kovra_screen_demo kovra_soak \
    kovra_tests; } >"$build/soak-build.log" 2>&1; then
  cat "$build/soak-build.log" >&2
  exit 1
fi
status=0
"$build/kovra_soak" "${args[@]}" || status=$?
[ "$status" -le 1 ] || exit "$status"
echo "Starting two runs on one board at once, $starts times"
KOVRA_CONCURRENT_STARTS=$starts "$build/kovra_tests" --gtest_brief=1 \
  --gtest_filter='ConcurrentRunTest.*' || status=1
exit "$status"
