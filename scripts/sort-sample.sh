#!/usr/bin/env bash
# Installs what is missing, builds Kovra, copies the sample board in examples/board to a scratch
# directory and sorts it unattended, then shows the lists, the log and the new descriptions.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
board=${1:-$(mktemp -d /tmp/kovra-board.XXXXXX)}
mkdir -p "$board"
cp -a examples/board/. "$board"/
find "$board" -name .keep -delete
cd "$board"
export KOVRA_DRIVE_C="$board/c" KOVRA_DRIVE_D="$board/d"
echo "Sorting the sample board in $board (drive C: is $KOVRA_DRIVE_C, D: is $KOVRA_DRIVE_D)"
status=0
"$top/build/kovra" /BATCH || status=$?
echo
echo "Kovra ended with exit status $status."
show() { tr -d '\r' <"$1" | sed 's/ *$//'; }
echo
echo "=== File lists after the run ==="
find c d -iname 'files.lst' | sort | while read -r list; do
  echo "--- $list"
  show "$list"
done
echo
echo "=== kovra.log ==="
show kovra.log
echo
echo "=== FILE_ID.DIZ written into the archives ==="
diz_of() {
  local tmp
  tmp=$(mktemp -d)
  case "$1" in
    *.ZIP | *.zip) unzip -p "$1" FILE_ID.DIZ 2>/dev/null ;;
    *.ARJ | *.arj) arj e -y "$1" "$tmp/" FILE_ID.DIZ >/dev/null 2>&1 && cat "$tmp/FILE_ID.DIZ" ;;
    *.LZH | *.lzh | *.LHZ | *.lhz) lhasa p "$1" file_id.diz 2>/dev/null | sed '1,3d' ;;
    *.PAK | *.pak) unar -q -D -o "$tmp" "$1" FILE_ID.DIZ >/dev/null 2>&1 && cat "$tmp"/FILE_ID.DIZ ;;
  esac
  rm -rf "$tmp"
}
find c d -type f \( -iname '*.zip' -o -iname '*.arj' -o -iname '*.lzh' -o -iname '*.pak' \) | sort |
  while read -r archive; do
    echo "--- $archive"
    diz_of "$archive" | tr -d '\r' || true
  done
exit "$status"
