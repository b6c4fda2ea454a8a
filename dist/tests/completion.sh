#!/usr/bin/env bash
# Drives the bash completion for velkit the way readline does: for each partial
# command line of the table, sets COMP_WORDS, COMP_CWORD, COMP_LINE and
# COMP_POINT, calls the completion function and compares COMPREPLY.
#
# Names are completed from databases that velkit created: the default one,
# one named with -db, one held open by another connection (names still in
# its WAL), a locked one (must return promptly) and a missing one (nothing
# completed, nothing created). No case may create or change a file.
#
# Usage: completion.sh COMPLETION-FILE VELKIT
set -euo pipefail

usage='usage: completion.sh COMPLETION-FILE VELKIT'
completion=$(realpath "${1:?$usage}")
velkit=$(realpath "${2:?$usage}")

# Files for the completion of the -db value. "-x.db" checks that the word
# after -db is taken as its value even when it begins with a dash.
work=$(mktemp -d)
holders=()
cleanup() {
    local pid
    for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null || :; done
    wait 2>/dev/null || :
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/cwd" "$work/fx" "$work/fx/db dir"
cd "$work/cwd"
mkdir data
touch lumarch-old.db notes.txt ./-x.db

# The default database: organizations, domains, users and memberships with
# names that need quoting, one that begins with a dash, one with a newline,
# and two organizations called Acme (the commands act on the older one).
"$velkit" list -db data/lumarch.db >/dev/null
sqlite3 data/lumarch.db "
    INSERT INTO orgs (id, name) VALUES (1, 'Acme'), (2, 'Acme Inc'), (3, 'O''Brien & Co'),
        (4, 'Dollar \$HOME'), (5, '-dash'), (6, 'Quote\"d'), (7, 'multi' || char(10) || 'line'),
        (8, 'Globex'), (9, 'Acme');
    INSERT INTO org_domains (org_id, domain) VALUES (1, 'acme.com'), (1, 'acme.test'), (1, '-x.example'),
        (3, 'obrien.example'), (9, 'second.example');
    INSERT INTO users (id, username, password_hash) VALUES (1, 'alice', 'x'), (2, 'bob smith', 'x'),
        (3, '-carol', 'x'), (4, 'new' || char(10) || 'line', 'x');
    INSERT INTO user_orgs (user_id, org_id) VALUES (1, 1), (1, 3), (2, 8), (4, 8);"
"$velkit" list -db ../fx/other.db >/dev/null
sqlite3 ../fx/other.db "INSERT INTO orgs (name) VALUES ('Other')"
"$velkit" list -db '../fx/db dir/x.db' >/dev/null
sqlite3 '../fx/db dir/x.db' "INSERT INTO orgs (name) VALUES ('Spaced')"

# A database that another connection holds open, with a name that is only in
# the write-ahead log so far.
"$velkit" list -db ../fx/open.db >/dev/null
mkfifo ../fx/open.fifo
sqlite3 ../fx/open.db <../fx/open.fifo >/dev/null &
holders+=($!)
exec 3>../fx/open.fifo
echo "INSERT INTO orgs (name) VALUES ('Fresh');" >&3
for _ in {1..50}; do
    [[ $(sqlite3 -readonly "file:$work/fx/open.db?mode=ro" 'SELECT count(*) FROM orgs' 2>/dev/null) == 1 ]] && break
    sleep 0.1
done

# A database with a rollback journal whose writer holds the exclusive lock.
sqlite3 ../fx/locked.db "CREATE TABLE orgs (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO orgs (name) VALUES ('Locked')"
mkfifo ../fx/locked.fifo
sqlite3 ../fx/locked.db <../fx/locked.fifo >/dev/null &
holders+=($!)
exec 4>../fx/locked.fifo
echo "BEGIN EXCLUSIVE; INSERT INTO orgs (name) VALUES ('Busy');" >&4
for _ in {1..50}; do
    [[ -e ../fx/locked.db-journal ]] && break
    sleep 0.1
done
# Without sqlite3 nothing is completed.
mkdir ../fx/no-sqlite3
for tool in od timeout; do ln -s "$(type -P "$tool")" "../fx/no-sqlite3/$tool"; done
mapfile -t names < <(sqlite3 data/lumarch.db "SELECT name FROM orgs WHERE instr(name, char(10)) = 0")
files_before=$(find .. -printf '%p %s %T@\n' | LC_ALL=C sort)

# shellcheck source=/dev/null
source "$completion"

registered=$(complete -p velkit)
if [[ $registered != 'complete -F _velkit velkit' ]]; then
    echo "FAIL: completion registered as: $registered" >&2
    exit 1
fi

# Splits LINE into COMP_WORDS as bash does for a cursor at its end: blanks
# separate words, and a run of "=" or ":" (word-break characters) is a word of
# its own, except inside quotes or after a backslash. A line that ends in a
# blank gets an empty last word.
split_line() {
    local line=$1 word='' breaks='' quote='' c i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ -n $quote || $c == \\ ]]; then
            [[ -n $breaks ]] && COMP_WORDS+=("$breaks")
            breaks=''
            if [[ -z $quote ]]; then
                word+=$c${line:i+1:1}
                ((++i))
                continue
            fi
            [[ $c == "$quote" ]] && quote=''
            word+=$c
            continue
        fi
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
                [[ $c == [\'\"] ]] && quote=$c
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
    'velkit user assign alice -d|-dash'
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
    # Names from data/lumarch.db, quoted as typed words; a leading dash only
    # where options are over, no name with a newline.
    "velkit rm |Acme Acme\\ Inc Dollar\\ \\\$HOME Globex O\\'Brien\\ \\&\\ Co Quote\\\"d"
    'velkit rm Ac|Acme Acme\ Inc'
    'velkit rm Acme\ |Acme\ Inc'
    "velkit rm 'Acme |Acme Inc"
    "velkit rm 'O|O'\\''Brien & Co"
    "velkit rm \"D|Dollar \\\$HOME"
    'velkit rm "Q|Quote\"d'
    'velkit rm -|-db'
    'velkit rm -- -|-dash'
    'velkit rm -- G|Globex'
    'velkit rm Acme |'
    'velkit domain add G|Globex'
    'velkit domain rm -d|-db'
    'velkit domain rm Acme |-x.example acme.com acme.test'
    'velkit domain rm Acme a|acme.com acme.test'
    "velkit domain rm O\\'Brien\\ \\&\\ Co |obrien.example"
    "velkit domain rm 'O'\\''Brien & Co' |obrien.example"
    'velkit domain rm Globex |'
    'velkit domain rm Nowhere |'
    'velkit user rm |alice bob\ smith'
    'velkit user rm -- |-carol alice bob\ smith'
    'velkit user assign b|bob\ smith'
    "velkit user assign alice |-dash Acme Acme\\ Inc Dollar\\ \\\$HOME Globex O\\'Brien\\ \\&\\ Co Quote\\\"d"
    "velkit user unassign alice |Acme O\\'Brien\\ \\&\\ Co"
    'velkit user unassign "bob smith" |Globex'
    'velkit user unassign nobody |'
    'velkit user unassign alice Acme |'
    'velkit user add |'
    'velkit user add alice |'
    'velkit domain add Acme a|'
    # The database as the command line names it, in every spelling.
    'velkit rm -db ../fx/other.db |Other'
    'velkit rm --db ../fx/other.db O|Other'
    'velkit rm -db=../fx/other.db |Other'
    'velkit rm --db=../fx/other.db |Other'
    'velkit rm -db missing.db -db ../fx/other.db |Other'
    "velkit rm -db '../fx/db dir/x.db' |Spaced"
    'velkit rm -db ../fx/db\ dir/x.db |Spaced'
    'velkit user assign -db ../fx/other.db alice |Other'
    'velkit rm -db missing.db |'
    'velkit rm -db data |'
    'velkit rm -db notes.txt |'
    # Held open by another connection: the names in its write-ahead log.
    'velkit rm -db ../fx/open.db |Fresh'
)

complete_line() {
    split_line "$1"
    COMPREPLY=(bogus)
    _velkit velkit "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

failed=0
for case in "${cases[@]}"; do
    line=${case%%|*}
    expected=${case#*|}
    got=$(complete_line "$line")
    if [[ $got != "$expected" ]]; then
        printf 'FAIL: "%s": expected [%s], got [%s]\n' "$line" "$expected" "$got" >&2
        failed=$((failed + 1))
    fi
done

# Each name completed on an unquoted word reads back, as the shell parses it,
# as one word: the name in the database.
split_line 'velkit user assign alice '
_velkit velkit '' alice
for word in "${COMPREPLY[@]}"; do
    eval "parsed=($word)"
    # shellcheck disable=SC2154 # set by eval
    if ((${#parsed[@]} != 1)) || ! printf '%s\n' "${names[@]}" | grep -qxF -- "${parsed[0]}"; then
        printf 'FAIL: the completed word [%s] reads as [%s]\n' "$word" "${parsed[*]}" >&2
        failed=$((failed + 1))
    fi
done

# A locked database gives nothing, and gives up waiting for the lock: the
# writer holds it until the end of the test. The completion waits 200 ms; the
# bound leaves room for a loaded machine and still fails a wait of seconds.
start=$EPOCHREALTIME
got=$(complete_line 'velkit rm -db ../fx/locked.db ')
elapsed=$(((${EPOCHREALTIME/./} - ${start/./}) / 1000))
if [[ -n $got ]] || ((elapsed > 5000)); then
    printf 'FAIL: the locked database gave [%s] after %d ms\n' "$got" "$elapsed" >&2
    failed=$((failed + 1))
fi

# Without the sqlite3 shell nothing is completed.
got=$(
    split_line 'velkit rm '
    PATH=$work/fx/no-sqlite3 _velkit velkit '' rm
    echo "${COMPREPLY[*]}"
)
if [[ -n $got ]]; then
    printf 'FAIL: without sqlite3 the completion gave [%s]\n' "$got" >&2
    failed=$((failed + 1))
fi

# No file was made, changed or removed: no journal, -wal or -shm beside the
# databases, no missing.db.
files_after=$(find .. -printf '%p %s %T@\n' | LC_ALL=C sort)
if [[ $files_after != "$files_before" ]]; then
    printf 'FAIL: completion changed the files:\n%s\n' \
        "$(diff <(echo "$files_before") <(echo "$files_after") || :)" >&2
    failed=$((failed + 1))
fi

if ((failed > 0)); then
    echo "completion: $failed of ${#cases[@]} cases failed" >&2
    exit 1
fi
echo "completion: all ${#cases[@]} cases passed"
