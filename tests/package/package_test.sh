#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the Debian package from it, then checks
# that both hold the binary, the man page, the sample board, the scheduled-run examples, the
# licence and the changelog, that lintian has nothing to say about the package, and that the
# binary unpacked from the package answers --version.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d /tmp/kovra-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

# Runs a command with its output in a log that is shown only when it fails.
quiet() {
  local log=$work/step.log
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

expect_version() {
  local answer
  answer=$("$1" --version) || fail "$1 --version exited with status $?"
  [ "$answer" = "kovra $version" ] || fail "$1 --version said '$answer', not 'kovra $version'"
}

files=(bin/kovra share/man/man1/kovra.1.gz share/doc/kovra/LICENSE share/doc/kovra/copyright
       share/doc/kovra/changelog.gz
       share/doc/kovra/examples/board/KOVRA.CFG share/doc/kovra/examples/board/c/UPLOAD/FILES.LST
       share/doc/kovra/examples/systemd/kovra-sort.service
       share/doc/kovra/examples/systemd/kovra-sort.timer share/doc/kovra/examples/cron/kovra.crontab)

quiet cmake --install "$build" --prefix "$work/prefix"
for f in "${files[@]}"; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install put no $f under the prefix"
done
[ -x "$work/prefix/bin/kovra" ] || fail "the installed bin/kovra is not executable"
[ -d "$work/prefix/share/doc/kovra/examples/board/d/FILES/MUSIC" ] ||
  fail "the sample board's empty area directories were not installed"
if find "$work/prefix" -name .keep | grep -q .; then fail "placeholder .keep files were installed"; fi
zcat "$work/prefix/share/man/man1/kovra.1.gz" | grep -q '^\.TH KOVRA 1' || fail "the man page is not kovra(1)"
expect_version "$work/prefix/bin/kovra"

quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb"
deb=$work/deb/kovra_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/deb")"

contents=$(dpkg-deb --contents "$deb")
for f in "${files[@]}"; do
  grep -q " \./usr/$f\$" <<<"$contents" || fail "the package holds no /usr/$f"
done
for field in Package Version Architecture Maintainer Section Depends Description; do
  [ -n "$(dpkg-deb --field "$deb" "$field")" ] || fail "the package has no $field field"
done
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libstdc++6 libzip4; do
  grep -q "$library" <<<"$depends" || fail "Depends '$depends' lacks $library"
done

# Debian's checks of a package: nothing to say, neither errors nor warnings.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"
lint_root=()
[ "$(id -u)" -eq 0 ] && lint_root=(--allow-root)
lint=$(lintian "${lint_root[@]}" "$deb" 2>&1) || fail "lintian failed on the package: $lint"
[ -z "$lint" ] || fail "lintian has something to say about the package:
$lint"

dpkg-deb -x "$deb" "$work/root"
expect_version "$work/root/usr/bin/kovra"
