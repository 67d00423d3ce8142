#!/usr/bin/env bash
# Checks the shipped systemd unit without a running systemd: its exposure as systemd-analyze
# rates it, that systemd-analyze verify accepts it, and that the service's command line, started
# with the unit's settings, sorts the sample board. The settings are applied as far as they can
# be without systemd: the working directory and environment from the unit, a user that is not
# root, no privileges, no network, the whole system read-only except the unit's ReadWritePaths;
# the system calls that the run makes are traced and each must pass the unit's filter.
# Usage: systemd_unit_test.sh SOURCE_DIR KOVRA_BINARY WORK_DIR
set -euo pipefail
source_dir=$1
kovra=$2
work_base=$3
unit=$source_dir/examples/systemd/kovra-sort.service
max_exposure=2.0

fail() {
  echo "FAILED: $*"
  exit 1
}

for tool in systemd-analyze strace unshare setpriv; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
done

# Outside /tmp, which the unit's PrivateTmp= would hide.
mkdir -p "$work_base"
work=$(mktemp -d "$work_base/kovra-unit.XXXXXX")
chmod 755 "$work"  # the board's user must reach the board
trap 'rm -rf "$work"' EXIT

# 1. The exposure, as the last line gives it: "... kovra-sort.service: 0.3 SAFE".
rating=$(systemd-analyze security --offline=true "$unit" 2>&1 | tail -n 1)
exposure=$(sed -n 's/.*: \([0-9.]*\) [A-Z]*.*/\1/p' <<<"$rating")
[ -n "$exposure" ] || fail "no exposure in: $rating"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  fail "the unit's exposure is $exposure, above $max_exposure: $rating"
echo "exposure: $exposure"

# The unit as installed on this test's board: the board's directory and the binary replaced.
board=$work/srv/bbs
mkdir -p "$work/srv" "$work/units"
cp -r "$source_dir/examples/board" "$board"
find "$board" -name .keep -delete
sed -e "s|/srv/bbs|$board|g" -e "s|/usr/bin/kovra|$kovra|g" "$unit" >"$work/units/kovra-sort.service"
cp "$source_dir/examples/systemd/kovra-sort.timer" "$work/units/"
local_unit=$work/units/kovra-sort.service

# 2. systemd's own check of both units (the man page is checked by man_page_test.sh).
verify=$(systemd-analyze verify --man=no "$local_unit" "$work/units/kovra-sort.timer" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify has something to say: $verify"

# The value of a setting of the unit's [Service] section; each line of it for a list.
setting() {
  sed -n "s/^$1=//p" "$local_unit"
}

[ "$(setting PrivateNetwork)" = yes ] || fail "the unit does not take the network away"
[ "$(setting NoNewPrivileges)" = yes ] || fail "the unit allows new privileges"
[ "$(setting ProtectSystem)" = strict ] || fail "the unit does not make the system read-only"

# The system calls one filter names, with the groups in it opened up.
expand() {
  local item
  while read -r item; do
    case "$item" in
      '' | '#'*) ;;
      @*) expand "$item" ;;
      *) echo "$item" ;;
    esac
  done < <(systemd-analyze syscall-filter "$1" | tail -n +2)
}

# The calls the unit lets through: its allow lists, less its deny lists (those after ~).
allowed=$work/allowed
denied=$work/denied
: >"$allowed"
: >"$denied"
while read -r line; do
  target=$allowed
  if [[ $line == ~* ]]; then
    target=$denied
    line=${line#\~}
  fi
  for group in $line; do expand "$group" >>"$target"; done
done < <(setting SystemCallFilter)
[ -s "$allowed" ] || fail "the unit has no system call filter"
sort -u "$allowed" -o "$allowed"
sort -u "$denied" -o "$denied"

# 3. The service's command line with the unit's settings; the namespaces need root.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: starting the service's command line with the unit's settings needs root"
  exit 77
fi
# The board belongs to an unprivileged user, as it would to the board's user.
chown -R 65534:65534 "$board"
read -r -a command <<<"$(setting ExecStart)"
environment=(PATH=/usr/bin:/bin)
while read -r assignment; do environment+=("$assignment"); done < <(setting Environment)
# The trace's own directory stays writable too, for strace alone.
mkdir "$work/trace.d"
binds="mount --bind '$work/trace.d' '$work/trace.d' && "
for path in $(setting ReadWritePaths); do binds+="mount --bind '$path' '$path' && "; done
trace=$work/trace.d/trace
out=$work/out
err=$work/err
status=0
unshare --mount --net --propagation private sh -c "$binds mount -o remount,bind,ro / && exec \"\$@\"" sh \
  strace -f -qq -o "$trace" \
  setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --bounding-set=-all \
  --inh-caps=-all \
  env -i -C "$(setting WorkingDirectory)" "${environment[@]}" "${command[@]}" \
  >"$out" 2>"$err" || status=$?
[ "$status" -eq 0 ] || fail "the service's command ended with status $status: $(cat "$err")"
# Standard error holds nothing but the line that sums the run up.
[ "$(grep -v -c '^kovra: [0-9,]* entries: .* moved, .* failed$' "$err")" = 0 ] ||
  fail "the service's command wrote to standard error: $(cat "$err")"
grep -q '^GAME.ZIP        moved to D:\\FILES\\GAMES\\ with 4 matches!$' "$out" ||
  fail "the sample board was not sorted: $(cat "$out")"
[ -f "$board/d/FILES/GAMES/GAME.ZIP" ] || fail "GAME.ZIP was not moved into its area"
grep -q 'SPACEWAR.ARJ' "$board/kovra.log" || fail "kovra.log lacks the last decision"

# Every system call of kovra itself (after its execve) passes the filter.
calls=$(awk -v exe="execve(\"$kovra\"" 'index($0, exe) { on = 1; next }
          on { sub(/^[0-9]+ +/, ""); if (match($0, /^[a-z0-9_]+\(/)) print substr($0, 1, RLENGTH - 1) }' \
          "$trace" | sort -u)
[ -n "$calls" ] || fail "the trace holds no system call of kovra"
blocked=""
for call in $calls; do
  if ! grep -qx "$call" "$allowed" || grep -qx "$call" "$denied"; then blocked+=" $call"; fi
done
[ -z "$blocked" ] || fail "the unit's system call filter blocks what kovra calls:$blocked"
sockets=$(grep -E '\bsocket\(' "$trace" | grep -v 'AF_UNIX' || true)
[ -z "$sockets" ] || fail "kovra opened sockets the unit does not allow: $sockets"
echo "system calls: $(wc -w <<<"$calls") kinds, all allowed by the unit"
