#!/usr/bin/env bash
# Runs hardening-check (devscripts) on a velkit binary: position independent,
# stack protector, fortified functions, read-only relocations and immediate
# binding must all be reported as "yes". Exits with 77 (skipped) when
# hardening-check is missing, unless CI=true.
#
# Usage: hardening.sh BINARY
set -euo pipefail

binary=${1:?usage: hardening.sh BINARY}
if ! command -v hardening-check >/dev/null; then
    if [[ ${CI:-} == true ]]; then
        echo "FAIL: hardening-check is missing (package devscripts)" >&2
        exit 1
    fi
    echo "hardening: skipped, hardening-check is missing (package devscripts)"
    exit 77
fi

report=$(hardening-check "$binary" 2>&1) || true
echo "$report"
failed=0
for property in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
    'Read-only relocations' 'Immediate binding'; do
    if ! grep -qE "^ $property: yes( |$)" <<<"$report"; then
        echo "FAIL: $binary: $property is not reported as yes" >&2
        failed=1
    fi
done
exit "$failed"
