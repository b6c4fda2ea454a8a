#!/usr/bin/env bash
# Checks that the version has one value everywhere: CMake's project()
# version, the last entry of debian/changelog (the package's version), the
# footer of the man page source and of the built page.
#
# Usage: version.sh VERSION CHANGELOG PAGE-SOURCE [PAGE]
set -euo pipefail

usage='usage: version.sh VERSION CHANGELOG PAGE-SOURCE [PAGE]'
version=${1:?$usage}
changelog=${2:?$usage}
source=${3:?$usage}
page=${4:-}
failed=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failed=1
}

# "velkit (0.1.0) unstable; urgency=medium"; a native package has no
# Debian revision.
entry=$(head -n 1 "$changelog")
if ! [[ $entry =~ ^velkit\ \(([^\)]+)\)\  ]]; then
    fail "the first line of $changelog is no entry of velkit: [$entry]"
elif [[ ${BASH_REMATCH[1]} != "$version" ]]; then
    fail "debian/changelog is at ${BASH_REMATCH[1]}, project() at $version"
fi

first=$(head -n 1 "$source")
# shellcheck disable=SC2016 # a literal placeholder
if [[ $first != 'velkit(8) "velkit @PROJECT_VERSION@"' ]]; then
    fail "the page source does not take its footer from the project version: [$first]"
fi

# The built page: .TH "velkit" "8" "DATE" "velkit VERSION"
if [[ -n $page ]]; then
    title=$(grep -m 1 '^\.TH ' "$page")
    if ! [[ $title =~ ^\.TH\ \"velkit\"\ \"8\"\ \"[0-9]{4}-[0-9]{2}-[0-9]{2}\"\ \"velkit\ ([^\"]*)\" ]]; then
        fail "no version in the title line of $page: [$title]"
    elif [[ ${BASH_REMATCH[1]} != "$version" ]]; then
        fail "the man page footer says ${BASH_REMATCH[1]}, project() $version"
    fi
    # Its date is the release's, from the changelog (or SOURCE_DATE_EPOCH,
    # which dpkg-buildpackage takes from there), never the day of the build.
    trailer=$(grep -m 1 '^ -- ' "$changelog")
    released=$(date -u -d "${trailer##*>  }" +%F)
    [[ -n ${SOURCE_DATE_EPOCH:-} ]] && released=$(date -u -d "@$SOURCE_DATE_EPOCH" +%F)
    if [[ $title != ".TH \"velkit\" \"8\" \"$released\" "* ]]; then
        fail "the man page is not dated $released: [$title]"
    fi
fi

if ((failed)); then
    exit 1
fi
echo "version: $version in project(), debian/changelog${page:+ and the man page}"
