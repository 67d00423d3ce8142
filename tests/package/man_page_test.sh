#!/usr/bin/env bash
# The man page renders through man and groff without a single warning.
set -euo pipefail
page=$1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns about $page:"
  echo "$warnings"
  exit 1
fi
text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l -P cat "$page" 2>&1)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
  if ! grep -q "^$section\$" <<<"$text"; then
    echo "man -l $page shows no section $section:"
    echo "$text"
    exit 1
  fi
done
