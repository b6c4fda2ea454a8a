#!/usr/bin/env bash
# Drives the bash completion for velkit the way readline does: for each partial
# command line of the table, sets COMP_WORDS, COMP_CWORD, COMP_LINE and
# COMP_POINT, calls the completion function and compares COMPREPLY.
#
# Usage: completion.sh COMPLETION-FILE
set -euo pipefail

completion=$(realpath "${1:?usage: completion.sh COMPLETION-FILE}")

# Files for the completion of the -db value. "-x.db" checks that the word
# after -db is taken as its value even when it begins with a dash.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir data
touch data/lumarch.db lumarch-old.db notes.txt ./-x.db

# shellcheck source=/dev/null
source "$completion"

registered=$(complete -p velkit)
if [[ $registered != 'complete -F _velkit velkit' ]]; then
    echo "FAIL: completion registered as: $registered" >&2
    exit 1
fi

# Splits LINE into COMP_WORDS as bash does for a cursor at its end: blanks
# separate words, and a run of "=" or ":" (word-break characters) is a word of
# its own. A line that ends in a blank gets an empty last word.
split_line() {
    local line=$1 word='' breaks='' c i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        case $c in
            ' ')
                [[ -n $word ]] && COMP_WORDS+=("$word")
                [[ -n $breaks ]] && COMP_WORDS+=("$breaks")
                word='' breaks=''
                ;;
            = | :)
                [[ -n $word ]] && COMP_WORDS+=("$word")
                word=''
                breaks+=$c
                ;;
            *)
                [[ -n $breaks ]] && COMP_WORDS+=("$breaks")
                breaks=''
                word+=$c
                ;;
        esac
    done
    if [[ -n $word ]]; then
        COMP_WORDS+=("$word")
    elif [[ -n $breaks ]]; then
        COMP_WORDS+=("$breaks")
    else
        COMP_WORDS+=('')
    fi
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
}

# line | expected completions, sorted, separated by blanks
cases=(
    'velkit |add domain list rm user'
    'velkit us|user'
    'velkit l|list'
    'velkit r|rm'
    'velkit List|'
    'velkit x|'
    'velkit -|'
    'velkit domain |add rm'
    'velkit domain r|rm'
    'velkit domain list |'
    'velkit domain -|'
    'velkit user |add assign list rm unassign'
    'velkit user a|add assign'
    'velkit user u|unassign'
    'velkit user list -|-db'
    'velkit add -|-db'
    'velkit add -d|-db'
    'velkit rm -|-db'
    'velkit domain rm -|-db'
    'velkit user unassign -|-db'
    'velkit add |'
    'velkit user assign alice |'
    'velkit domain add Acme |'
    'velkit rm Acme -|'
    'velkit list foo -|'
    'velkit add -- -|'
    'velkit add - -|'
    'velkit add -h -|-db'
    'velkit domain add -db data/lumarch.db -|-db'
    'velkit add -db=x.db -|-db'
    'velkit list -db |-x.db data lumarch-old.db notes.txt'
    'velkit list -db l|lumarch-old.db'
    'velkit list --db n|notes.txt'
    'velkit list -db data/|data/lumarch.db'
    'velkit list -db -|-x.db'
    'velkit user add -db=|-x.db data lumarch-old.db notes.txt'
    'velkit user add -db=n|notes.txt'
    'velkit user add --db=d|data'
    'velkit add -db first.db -db |-x.db data lumarch-old.db notes.txt'
    'velkit list foo -db |'
    'velkit user add alice -db |'
)

failed=0
for case in "${cases[@]}"; do
    line=${case%%|*}
    expected=${case#*|}
    split_line "$line"
    COMPREPLY=(bogus)
    _velkit velkit "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
    if [[ $got != "$expected" ]]; then
        printf 'FAIL: "%s": expected [%s], got [%s]\n' "$line" "$expected" "$got" >&2
        failed=$((failed + 1))
    fi
done

if ((failed > 0)); then
    echo "completion: $failed of ${#cases[@]} cases failed" >&2
    exit 1
fi
echo "completion: all ${#cases[@]} cases passed"
