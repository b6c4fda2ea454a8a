#!/usr/bin/env bash
# Replays the EXAMPLES section of the man page source against the velkit
# binary and compares the transcript with the page, byte for byte.
#
# The literal blocks of that section form one shell session in a fresh
# directory: a line "$ COMMAND" runs COMMAND (standard error is shown like
# standard output, as on a terminal), and the lines up to the next "$ " line
# are what it must print. "read -rs pw" in the session reads the passwords
# given below from standard input.
#
# Usage: man-examples.sh PAGE-SOURCE VELKIT
set -euo pipefail

source=$(realpath "${1:?usage: man-examples.sh PAGE-SOURCE VELKIT}")
velkit=$(realpath "${2:?usage: man-examples.sh PAGE-SOURCE VELKIT}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/session"
ln -s "$velkit" "$work/bin/velkit"

# The literal blocks of the EXAMPLES section, without the indentation of their
# fences.
awk '
    /^# / { in_examples = ($0 == "# EXAMPLES"); next }
    !in_examples { next }
    /^\t*```$/ {
        if (in_block) { in_block = 0 } else { in_block = 1; indent = length($0) - 3 }
        next
    }
    in_block { print substr($0, indent + 1) }
' "$source" >"$work/expected"

if ! grep -q '^\$ velkit ' "$work/expected"; then
    echo "FAIL: no velkit command in the EXAMPLES section of $source" >&2
    exit 1
fi

# The session as a script that prints each command line before running it,
# keeping $? of the previous command for the next one.
{
    echo 'status=0'
    while IFS= read -r line; do
        if [[ $line == '$ '* ]]; then
            printf 'printf "%%s\\n" %q\n' "$line"
            # shellcheck disable=SC2016 # $status and $? belong to the session
            printf '(exit "$status"); %s 2>&1; status=$?\n' "${line#'$ '}"
        fi
    done <"$work/expected"
} >"$work/session.sh"

# Two passwords: one of 72 bytes, the longest bcrypt takes, and one with
# characters outside ASCII.
printf '%s\n' "$(printf 'p%.0s' {1..72})" 'pässwörd with blanks' >"$work/passwords"

(
    cd "$work/session"
    PATH="$work/bin:$PATH" bash --norc --noprofile "$work/session.sh" <"$work/passwords"
) >"$work/actual"

if ! diff -u --label 'man page' --label 'velkit' "$work/expected" "$work/actual" >&2; then
    echo "FAIL: the transcript differs from the EXAMPLES section of $source" >&2
    exit 1
fi
echo "man-examples: $(grep -c '^\$ ' "$work/expected") example commands match"
