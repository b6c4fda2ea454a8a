#!/usr/bin/env bash
# Installs the build into temporary DESTDIRs with `cmake --install`, under the
# prefixes /usr and /opt/velkit, and checks the installed tree: exactly the
# binary, the man page in section 8 and the bash completion, in the
# GNUInstallDirs layout below the prefix. Then checks that the installed files
# work where they are: the binary runs, man finds and renders the page, and
# bash-completion's loader finds the completion.
#
# Usage: install.sh BUILD-DIR
set -euo pipefail

build=$(realpath "${1:?usage: install.sh BUILD-DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failed=1
}

for prefix in /usr /opt/velkit; do
    root=$work/root${prefix//\//-}
    if ! DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1; then
        cat "$work/log" >&2
        fail "cmake --install --prefix $prefix failed"
        continue
    fi

    p=${prefix#/}
    expected=$(printf '%s\n' \
        "$p/bin/velkit 755" \
        "$p/share/bash-completion/completions/velkit 644" \
        "$p/share/man/man8/velkit.8.gz 644" | LC_ALL=C sort)
    actual=$(cd "$root" && find . \( -type f -o -type l \) -printf '%P %m\n' | LC_ALL=C sort)
    if [[ $actual != "$expected" ]]; then
        fail "installed tree for prefix $prefix:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
    fi
done

root=$work/root-usr
velkit=$root/usr/bin/velkit
page=$root/usr/share/man/man8/velkit.8.gz
completion=$root/usr/share/bash-completion/completions/velkit
if ((failed)); then
    exit 1
fi

# The installed binary runs (no command: the usage text and status 1) and
# does not look for libraries in the build tree.
rc=0
first_line=$("$velkit" 2>&1 >/dev/null | head -n 1) || rc=$?
"$velkit" >/dev/null 2>&1 || rc=$?
if [[ $first_line != 'Usage: velkit <command> [args]' || $rc != 1 ]]; then
    fail "installed velkit printed [$first_line] and exited with $rc"
fi
if readelf -d "$velkit" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "installed velkit keeps a run path into the build tree: $(readelf -d "$velkit" | grep -E 'R(UN)?PATH')"
fi

# man finds the page in section 8 below the prefix and renders it cleanly.
found=$(MANPATH=$root/usr/share/man man -w 8 velkit 2>&1) || true
if [[ $found != "$page" ]]; then
    fail "man -w 8 velkit with MANPATH=$root/usr/share/man found [$found]"
fi
if ! gzip -t "$page"; then
    fail "$page is not a valid gzip file"
fi
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
    fail "man --warnings -l $page reports: $warnings"
fi
if ! MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME$'; then
    fail "man -l $page shows no NAME section"
fi

# bash-completion's on-demand loader finds the completion through
# XDG_DATA_DIRS, the way it finds it below /usr/local/share or /usr/share.
loader=/usr/share/bash-completion/bash_completion
if [[ ! -r $loader ]]; then
    fail "$loader is missing: install the package bash-completion"
else
    # shellcheck disable=SC2016 # expanded by the inner bash
    loaded=$(
        env -i PATH="$PATH" HOME="$work" XDG_DATA_DIRS="$root/usr/share" \
            BASH_COMPLETION_USER_DIR="$work/none" \
            bash --norc --noprofile -c '
                source "$1" || exit 1
                if declare -F _comp_load >/dev/null; then
                    _comp_load velkit
                else
                    __load_completion velkit
                fi
                complete -p velkit || exit 1
                shopt -s extdebug
                read -r _ _ file < <(declare -F _velkit)
                echo "$file"
            ' bash "$loader" 2>&1
    ) || true
    expected=$(printf '%s\n' 'complete -F _velkit velkit' "$completion")
    if [[ $loaded != "$expected" ]]; then
        fail "bash-completion loaded: [$loaded], expected [$expected]"
    fi
fi

if ((failed)); then
    exit 1
fi
echo "install: the installed tree is complete and works from DESTDIR"
