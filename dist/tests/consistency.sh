#!/usr/bin/env bash
# Checks the man page and the bash completion against what the velkit binary
# itself says: its command table (top-level usage text), the sub-command words
# of its dispatchers, its options and the default database path.
#
# Usage: consistency.sh VELKIT PAGE COMPLETION-FILE
set -euo pipefail

usage='usage: consistency.sh VELKIT PAGE COMPLETION-FILE'
velkit=$(realpath "${1:?$usage}")
page=$(realpath "${2:?$usage}")
completion=$(realpath "${3:?$usage}")
failed=0

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failed=1
}

# Prints the lines of FIRST that are not in SECOND and the other way round.
compare_sets() {
    local what=$1 first=$2 second=$3
    local missing extra
    missing=$(comm -23 <(LC_ALL=C sort -u <<<"$first") <(LC_ALL=C sort -u <<<"$second"))
    extra=$(comm -13 <(LC_ALL=C sort -u <<<"$first") <(LC_ALL=C sort -u <<<"$second"))
    if [[ -n $missing || -n $extra ]]; then
        fail "$what: missing [${missing//$'\n'/; }], unexpected [${extra//$'\n'/; }]"
    fi
}

# Runs velkit, which must exit with STATUS, and prints its standard error.
stderr_of() {
    local status=$1 rc=0 err
    shift
    err=$("$velkit" "$@" 2>&1 >/dev/null) || rc=$?
    if ((rc != status)); then
        fail "velkit $* exited with $rc, not $status"
    fi
    printf '%s\n' "$err"
}

# Completions for a command line that ends at the cursor, one a line.
complete_line() {
    (
        # shellcheck source=/dev/null
        source "$completion"
        read -ra COMP_WORDS <<<"$1"
        [[ $1 == *' ' ]] && COMP_WORDS+=('')
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$1
        COMP_POINT=${#1}
        COMPREPLY=()
        _velkit velkit "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        if ((${#COMPREPLY[@]} > 0)); then
            printf '%s\n' "${COMPREPLY[@]}"
        fi
    )
}

# The command table: "domain add <org> <domain>" and so on.
synopses=$(stderr_of 1 | sed -n '/^Commands:$/,$ { /^  [^ ]/ s/^  \(.\{36\}[^ ]*\) *.*/\1/p }' | sed 's/ *$//')
if (($(wc -l <<<"$synopses") < 2)); then
    fail "no command table in the usage text of velkit"
fi

text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)

# SYNOPSIS of the man page: one line per command, with the option -db after
# the command words, besides the general line.
expected=$(awk '{
    line = "velkit"
    for (i = 1; i <= NF && $i !~ /^</; i++) line = line " " $i
    line = line " [-db path]"
    for (; i <= NF; i++) { arg = $i; gsub(/[<>]/, "", arg); line = line " " arg }
    print line
}' <<<"$synopses")
documented=$(sed -n '/^SYNOPSIS$/,/^[A-Z]/ { s/^ *//; /^velkit [a-z]/p }' <<<"$text" |
    grep -vx 'velkit command \[-db path\] \[argument\.\.\.\]' || true)
compare_sets "SYNOPSIS of the man page" "$expected" "$documented"

# COMMANDS of the man page: one entry per command, "domain add org domain",
# each a line followed by its indented description.
expected=$(tr -d '<>' <<<"$synopses")
documented=$(awk '
    /^[A-Z]/ { in_commands = ($0 == "COMMANDS"); next }
    in_commands && heading != "" && /^           [^ ]/ { print heading }
    { heading = "" }
    in_commands && /^       [a-z]/ { heading = substr($0, 8) }
' <<<"$text")
compare_sets "COMMANDS of the man page" "$expected" "$documented"

# Command words and sub-command words, as velkit takes them and as completed.
compare_sets "command words completed" "$(awk '{ print $1 }' <<<"$synopses")" \
    "$(complete_line 'velkit ')"
for word in domain user; do
    from_table=$(awk -v w="$word" '$1 == w { print $2 }' <<<"$synopses")
    dispatcher=$(stderr_of 1 "$word" | sed -n 's/^Usage: velkit [a-z]* <\([a-z|]*\)> \.\.\.$/\1/p' | tr '|' '\n')
    compare_sets "sub-commands of $word in its usage line" "$from_table" "$dispatcher"
    compare_sets "sub-commands of $word completed" "$from_table" "$(complete_line "velkit $word ")"
done

# Options, from the help of every command, and the option completed there.
while IFS= read -r synopsis; do
    read -ra words <<<"$synopsis"
    command_words=()
    for w in "${words[@]}"; do
        [[ $w == '<'* ]] && break
        command_words+=("$w")
    done
    help=$(stderr_of 0 "${command_words[@]}" -h)
    options=$(sed -n 's/^  \(-[a-z]*\)\( .*\)\{0,1\}$/\1/p' <<<"$help")
    compare_sets "options of ${command_words[*]}" "$options" \
        "$(complete_line "velkit ${command_words[*]} -")"
    default=$(sed -n 's/.*(default "\(.*\)")$/\1/p' <<<"$help")
    if [[ -z $default ]]; then
        fail "no default database in the help of ${command_words[*]}"
    elif ! grep -qF "The default is $default," <<<"$text"; then
        fail "the man page does not give $default as the default database"
    fi
    for option in $options; do
        if ! grep -qE "^       $option( |,|$)" <<<"$text"; then
            fail "the man page does not describe the option $option"
        fi
    done
done <<<"$synopses"

if ((failed)); then
    exit 1
fi
echo "consistency: man page and completion agree with velkit on $(wc -l <<<"$synopses") commands"
