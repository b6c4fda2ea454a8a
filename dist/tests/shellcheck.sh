#!/usr/bin/env bash
# Runs shellcheck on the bash completion and on the scripts in tests/.
#
# Usage: shellcheck.sh DIST-DIR
set -euo pipefail

dist=${1:?usage: shellcheck.sh DIST-DIR}
shopt -s nullglob
scripts=("$dist"/tests/*.sh)
if ((${#scripts[@]} == 0)); then
    echo "shellcheck: no scripts in $dist/tests" >&2
    exit 1
fi
shellcheck -s bash "$dist/velkit.bash-completion" "${scripts[@]}"
echo "shellcheck: velkit.bash-completion and ${#scripts[@]} scripts are clean"
