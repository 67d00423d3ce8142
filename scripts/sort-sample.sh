#!/usr/bin/env bash
# Installs what is missing, builds Kovra, copies the sample board in examples/board to a scratch
# directory (or to the directory given) and sorts it unattended, then sums up the file lists and
# the descriptions written into the archives. The sorted board is kept for a look around.
#
#   bash scripts/sort-sample.sh [--interactive] [DIRECTORY]
#
# --interactive sorts it on the screen instead, in this terminal (at least 80 x 25): the set-up
# questions first, then each file as it is sorted, and the area typed by hand in controlling mode.
set -euo pipefail
interactive=0
if [ "${1:-}" = "--interactive" ]; then
  interactive=1
  shift
fi
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/quiet.sh
bash scripts/install-deps.sh
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "build: built build/kovra (log: build/build.log)"

board=${1:-$(mktemp -d /tmp/kovra-board.XXXXXX)}
mkdir -p "$board"
cp -a examples/board/. "$board"/
find "$board" -name .keep -delete
# An upload copied in by hand that no entry of the list names: /ADD gives it an entry. The board
# also holds STARFALL.ZIP, listed without a description, which /DIZ describes from its archive,
# and CHECKMAT.ZIP, a renamed copy of a game already in the games area, which /DUP keeps back.
printf 'Notes copied into the upload directory by hand\r\n' >"$board/c/UPLOAD/NEWFILE.TXT"
cd "$board"
export KOVRA_DRIVE_C="$board/c" KOVRA_DRIVE_D="$board/d"
echo "Sorting the sample board in $board with drive C: in c/ and D: in d/"
status=0
if [ "$interactive" -eq 1 ]; then
  "$top/build/kovra" /ADD /DIZ /DUP || status=$?
else
  "$top/build/kovra" /BATCH /ADD /DIZ /DUP || status=$?
fi
if [ "$status" -eq 2 ]; then
  # Kovra refused to start (its line says why) and touched nothing: there is nothing to sum up.
  echo "Kovra ended with exit status 2 and left the board as it was, in $board."
  exit 2
fi
echo "Kovra ended with exit status $status; kovra.log holds the same lines under a dated header."

echo "File lists after the run:"
find c d -iname 'files.lst' | sort | while read -r list; do
  names=$(grep -a -v -E '^( |$)' "$list" | cut -d' ' -f1 | paste -s -d' ')
  printf '  %-26s %2d records: %s\n' "$list" $(($(stat -c %s "$list") / 78)) "$names"
done

# The description an archive holds, by the real reader of its kind.
diz_of() {
  local tmp
  tmp=$(mktemp -d)
  case "$1" in
    *.ZIP | *.zip) unzip -p "$1" FILE_ID.DIZ 2>/dev/null ;;
    *.ARJ | *.arj) arj e -y "$1" "$tmp/" FILE_ID.DIZ >/dev/null 2>&1 ;;
    *.LZH | *.lzh | *.LHZ | *.lhz) lhasa p "$1" file_id.diz 2>/dev/null | sed '1,3d' ;;
    *.PAK | *.pak) unar -q -D -o "$tmp" "$1" FILE_ID.DIZ >/dev/null 2>&1 ;;
  esac
  # The extractors of ARJ and PAK succeed on an archive without one, so look for the file.
  if [ -f "$tmp/FILE_ID.DIZ" ]; then cat "$tmp/FILE_ID.DIZ"; fi
  rm -rf "$tmp"
}
echo "FILE_ID.DIZ in the archives that hold one (its first line):"
find c d -type f \( -iname '*.zip' -o -iname '*.arj' -o -iname '*.lzh' -o -iname '*.pak' \) |
  sort | while read -r archive; do
    first=$(diz_of "$archive" | tr -d '\r' | iconv -f CP437 -t UTF-8 | sed -n '/[^ ]/{p;q}' || true)
    [ -z "$first" ] || printf '  %-30s %s\n' "$archive" "$first"
  done
echo "The sorted board stays in $board (cd there to look around; rm -rf it when done)."
exit "$status"
