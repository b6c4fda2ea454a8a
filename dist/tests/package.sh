#!/usr/bin/env bash
# Checks the Debian package that scripts/package built: its control fields,
# that Depends was computed from the libraries the binary links (each package
# named once, SQLite new enough for RETURNING), the C++ runtime linked as a
# shared library, its exact list of files with owners and modes, the version
# in the man page, the hardening of the binary, and that the binary runs.
#
# Usage: package.sh DEB VERSION
set -euo pipefail

usage='usage: package.sh DEB VERSION'
deb=$(realpath "${1:?$usage}")
version=${2:?$usage}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failed=1
}

field() {
    dpkg-deb -f "$deb" "$1"
}

arch=$(dpkg --print-architecture)
for pair in "Package=velkit" "Version=$version" "Architecture=$arch" "Section=admin" \
    "Priority=optional" "Suggests=sqlite3"; do
    name=${pair%%=*}
    if [[ $(field "$name") != "${pair#*=}" ]]; then
        fail "$name is [$(field "$name")], not [${pair#*=}]"
    fi
done
# A role address of the project, not a person.
if ! [[ $(field Maintainer) =~ ^velkit\ maintainers\ \<[^\>@]+@[^\>]+\>$ ]]; then
    fail "Maintainer is [$(field Maintainer)], not 'velkit maintainers <address>'"
fi
description=$(field Description)
if [[ $(head -n 1 <<<"$description") != 'administer the account database of the document-processing service' ]] ||
    (($(wc -l <<<"$description") < 2)); then
    fail "Description lacks its summary line or its long description: [$description]"
fi

# Depends as dpkg-shlibdeps computes it: one package for each library, each
# named once.
depends=$(field Depends)
for library in 'libsqlite3-[0-9]+' 'libcrypt[0-9]+' 'libc6' 'libstdc\+\+6' 'libgcc-s1'; do
    count=$(tr ',' '\n' <<<"$depends" | grep -cE "^ *$library( |$)" || true)
    if ((count != 1)); then
        fail "Depends [$depends] names $library $count times"
    fi
done
# The store's statements use RETURNING, which SQLite has since 3.35.
bound=$(grep -oE 'libsqlite3-0 \(>= [^)]+\)' <<<"$depends" | sed 's/.*>= //; s/)$//' || true)
if [[ -z $bound ]] || ! dpkg --compare-versions "$bound" ge 3.35; then
    fail "Depends [$depends] admits an SQLite older than 3.35"
fi

# The files, with owner and mode; directories only as far as they lead to
# them.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
expected=$(printf '%s\n' \
    '-rwxr-xr-x root/root ./usr/bin/velkit' \
    '-rw-r--r-- root/root ./usr/share/bash-completion/completions/velkit' \
    '-rw-r--r-- root/root ./usr/share/doc/velkit/changelog.gz' \
    '-rw-r--r-- root/root ./usr/share/doc/velkit/copyright' \
    '-rw-r--r-- root/root ./usr/share/man/man8/velkit.8.gz' | LC_ALL=C sort -k3)
if [[ $files != "$expected" ]]; then
    fail "package files:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"
fi

dpkg-deb -x "$deb" "$work/root"
velkit=$work/root/usr/bin/velkit

# The man page's footer names the version.
title=$(zcat "$work/root/usr/share/man/man8/velkit.8.gz" | grep -m 1 '^\.TH ')
if [[ $title != *" \"velkit $version\"" ]]; then
    fail "the man page's title line does not carry velkit $version: [$title]"
fi

# Debian's updates of the C++ runtime reach a shared libstdc++ only.
needed=$(readelf -d "$velkit" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd ' ')
for lib in libstdc++.so libsqlite3.so libcrypt.so; do
    if [[ " $needed" != *" $lib"* ]]; then
        fail "packaged velkit does not load $lib (it needs: $needed)"
    fi
done

# The shipped binary runs and is stripped.
rc=0
first_line=$("$velkit" 2>&1 >/dev/null | head -n 1) || rc=$?
"$velkit" >/dev/null 2>&1 || rc=$?
if [[ $first_line != 'Usage: velkit <command> [args]' || $rc != 1 ]]; then
    fail "packaged velkit printed [$first_line] and exited with $rc"
fi
if readelf -S "$velkit" | grep -q '\.debug_info'; then
    fail "packaged velkit is not stripped"
fi

if ! CI=true bash "$here/hardening.sh" "$velkit" >"$work/hardening" 2>&1; then
    cat "$work/hardening" >&2
    fail "hardening-check"
fi

if ((failed)); then
    exit 1
fi
echo "package: $(basename "$deb") is complete, Depends: $depends"
