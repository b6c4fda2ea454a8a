#!/usr/bin/env bash
# Runs shellcheck on the bash completion, the scripts in tests/ and any other
# scripts given. Exits with 77 (skipped) when shellcheck is missing, unless
# CI=true.
#
# Usage: shellcheck.sh DIST-DIR [SCRIPT...]
set -euo pipefail

dist=${1:?usage: shellcheck.sh DIST-DIR [SCRIPT...]}
shift
if ! command -v shellcheck >/dev/null; then
    if [[ ${CI:-} == true ]]; then
        echo "FAIL: shellcheck is missing (package shellcheck)" >&2
        exit 1
    fi
    echo "shellcheck: skipped, shellcheck is missing (package shellcheck)"
    exit 77
fi
shopt -s nullglob
scripts=("$dist"/tests/*.sh "$@")
if ((${#scripts[@]} == 0)); then
    echo "shellcheck: no scripts in $dist/tests" >&2
    exit 1
fi
shellcheck -s bash "$dist/velkit.bash-completion" "${scripts[@]}"
echo "shellcheck: velkit.bash-completion and ${#scripts[@]} scripts are clean"
