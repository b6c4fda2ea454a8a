#!/usr/bin/env bash
# Builds the Debian package with `cpack -G DEB` from the build directory into a
# temporary directory and checks it: its control fields, that Depends was
# computed from the libraries the binary links (libsqlite3, libcrypt), its
# exact list of files with owners and modes, and that the binary it ships
# runs.
#
# Usage: package.sh BUILD-DIR VERSION
set -euo pipefail

usage='usage: package.sh BUILD-DIR VERSION'
build=$(realpath "${1:?$usage}")
version=${2:?$usage}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failed=1
}

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    fail "cpack -G DEB failed"
    exit 1
fi

arch=$(dpkg --print-architecture)
deb=$work/out/velkit_${version}_$arch.deb
if [[ ! -f $deb ]]; then
    fail "no $(basename "$deb"); cpack made: $(cd "$work/out" && echo ./*.deb)"
    exit 1
fi

field() {
    dpkg-deb -f "$deb" "$1"
}

for pair in "Package=velkit" "Version=$version" "Architecture=$arch" "Section=admin"; do
    name=${pair%%=*}
    if [[ $(field "$name") != "${pair#*=}" ]]; then
        fail "$name is [$(field "$name")], not [${pair#*=}]"
    fi
done
if ! [[ $(field Maintainer) =~ ^[^\<]+\ \<[^\>@]+@[^\>]+\>$ ]]; then
    fail "Maintainer is [$(field Maintainer)], not 'Name <address>'"
fi
description=$(field Description)
if [[ $(head -n 1 <<<"$description") != 'administer the account database of the document-processing service' ]] ||
    (($(wc -l <<<"$description") < 2)); then
    fail "Description lacks its summary line or its long description: [$description]"
fi

# Depends as dpkg-shlibdeps computes it: one package for each library.
depends=$(field Depends)
for library in 'libsqlite3-[0-9]+' 'libcrypt[0-9]+' 'libc6'; do
    if ! [[ ", $depends," =~ ,\ $library(\ \([^\)]*\))?, ]]; then
        fail "Depends [$depends] does not name $library"
    fi
done

# The store's statements use RETURNING, which SQLite has since 3.35.
sqlite_ok=0
while read -r bound; do
    if dpkg --compare-versions "$bound" ge 3.35; then
        sqlite_ok=1
    fi
done < <(grep -oE 'libsqlite3-0 \(>= [^)]+\)' <<<"$depends" | sed 's/.*>= //; s/)$//')
if ((!sqlite_ok)); then
    fail "Depends [$depends] admits an SQLite older than 3.35"
fi

# The files, with owner and mode; directories only as far as they lead to
# them.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)
expected=$(printf '%s\n' \
    '-rwxr-xr-x root/root ./usr/bin/velkit' \
    '-rw-r--r-- root/root ./usr/share/bash-completion/completions/velkit' \
    '-rw-r--r-- root/root ./usr/share/man/man8/velkit.8.gz' | LC_ALL=C sort -k3)
if [[ $files != "$expected" ]]; then
    fail "package files:"$'\n'"$files"$'\n'"expected:"$'\n'"$expected"
fi
directories=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ { print $6 }' | LC_ALL=C sort)
expected=$(printf '%s\n' ./usr/ ./usr/bin/ ./usr/share/ ./usr/share/man/ ./usr/share/man/man8/ \
    ./usr/share/bash-completion/ ./usr/share/bash-completion/completions/ | LC_ALL=C sort)
if [[ $directories != "$expected" ]]; then
    fail "package directories: ${directories//$'\n'/ }; expected: ${expected//$'\n'/ }"
fi

# The shipped binary runs and is stripped.
dpkg-deb -x "$deb" "$work/root"
rc=0
first_line=$("$work/root/usr/bin/velkit" 2>&1 >/dev/null | head -n 1) || rc=$?
"$work/root/usr/bin/velkit" >/dev/null 2>&1 || rc=$?
if [[ $first_line != 'Usage: velkit <command> [args]' || $rc != 1 ]]; then
    fail "packaged velkit printed [$first_line] and exited with $rc"
fi
if readelf -S "$work/root/usr/bin/velkit" | grep -q '\.debug_info'; then
    fail "packaged velkit is not stripped"
fi

if ((failed)); then
    exit 1
fi
echo "package: $(basename "$deb") is complete, Depends: $depends"
