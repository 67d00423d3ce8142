#!/usr/bin/env bash
# Installs the Debian packages that Kovra builds, tests and packages with, when any is missing.
# Says nothing when all are there; apt's output goes to a log that is shown only if it fails.
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev
          libzip-dev zlib1g-dev libxxhash-dev nlohmann-json3-dev jq unzip zip arj lhasa unar tmux
          p7zip-full libarchive-tools arc nomarch jlha-utils  # the archive tests' makers and readers
          dpkg-dev groff-base man-db  # dpkg-shlibdeps for the package's Depends; man page checks
          lintian systemd strace util-linux  # lintian; the unit's checks (systemd-analyze, a trace)
          clang-format)  # the format check of scripts/test.sh (version 14 on Debian 12)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
log=$(mktemp /tmp/kovra-install-deps.XXXXXX)
echo "packages: installing ${missing[*]}"
if ! { $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q \
         "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log"
  echo "packages: apt-get failed; its output above is kept in $log" >&2
  exit 1
fi
rm -f "$log"
