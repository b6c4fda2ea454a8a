#!/usr/bin/env bash
# Renders the built man page with man and groff, warnings on: any warning is a
# failure. Then checks that the page has the sections an operator looks for.
#
# Usage: man-render.sh PAGE
set -euo pipefail

page=$(realpath "${1:?usage: man-render.sh PAGE}")
failed=0

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
    printf 'FAIL: man --warnings -l reports:\n%s\n' "$warnings" >&2
    failed=1
fi
warnings=$(groff -man -ww -z "$page" 2>&1)
if [[ -n $warnings ]]; then
    printf 'FAIL: groff -man -ww reports:\n%s\n' "$warnings" >&2
    failed=1
fi

if ! head -n 20 "$page" | grep -qx '\.TH "velkit" "8".*'; then
    echo "FAIL: $page has no title line for velkit in section 8" >&2
    failed=1
fi

text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS 'EXIT STATUS' FILES \
    ENVIRONMENT EXAMPLES CONCURRENCY PASSWORDS 'SEE ALSO'; do
    if ! grep -qx "$section" <<<"$text"; then
        echo "FAIL: the rendered page has no section $section" >&2
        failed=1
    fi
done

if ((failed)); then
    exit 1
fi
echo "man-render: $page renders cleanly"
