#!/usr/bin/env bash
# Checks the generated completions and manual page against what qvtctl itself
# reports in its usage text, so a file that drifts from the real command line
# fails here.
#
# Usage: completion_test.sh bash|zsh|powershell|man QVTCTL COMPLETION_FOLDER
set -u
what=$1
qvtctl=$2
folder=$3
# shellcheck source=tests/completion/completion_kit.sh
source "$(dirname "$0")/completion_kit.sh"

help=$("$qvtctl" --help) || { echo "qvtctl --help failed"; exit 1; }
# Option spellings from the entries of the usage list, such as
# "   -s <level>,  --kav <level>" and "   --version".
help_options=$(sed -n '/^Where:/,$p' <<<"$help" | grep -E '^   -' |
    sed -E 's/ <[^>]*>//g; s/,  / /g' | sorted)
# Command words from the synopsis, "<getinfo|getmac ... |getload>", whose
# line breaks the library puts anywhere.
help_commands=$(tr -d ' \n' <<<"$help" | grep -oE '<[a-z]+(\|[a-z]+)+>' | head -n1 |
    tr -d '<>' | tr '|' ' ' | sorted)
if [[ -z $help_options || -z $help_commands ]]; then
    echo "cannot read the options and command words from qvtctl --help"
    exit 1
fi

check_bash() {
    # shellcheck source=/dev/null
    source "$folder/qvtctl.bash"
    [[ $(complete -p qvtctl) == "complete -F _qvtctl qvtctl" ]] ||
        fail "complete -p qvtctl: $(complete -p qvtctl 2>&1)"

    # What the completion offers for the command line "qvtctl $1", the cursor
    # at its end, as bash calls it.
    offered() { offered_by qvtctl "$1"; }
    expect() {
        local got
        got=$(offered "$1")
        same "$got" "$2" || fail "completing '$1': got '$got', expected '$(sorted <<<"$2" | xargs)'"
    }

    expect "" "$help_commands"
    expect "-" "$help_options"
    local line expected
    while IFS='|' read -r line expected; do
        expect "$line" "$expected"
    done <<'CASES'
get|getinfo getip getload getlogs getmac getnumcards gettemp
--dev|--device
setip |eth0 eth1
setip eth|eth0 eth1
setip eth0 |dhcp
setip eth0 dhcp |
setlog |none file print all
-d 2 -lp setlog -g x |none file print all
--kav 3 setip |eth0 eth1
setlog -d |
-d |
getinfo |
-- se|setip setlog
getinfo -- -|
CASES

    # Folders only, for the folder of getlogs.
    local dir
    dir=$(mktemp -d)
    mkdir "$dir/alpha" "$dir/beta"
    touch "$dir/gamma"
    cd "$dir" || exit 1
    expect "getlogs " "alpha beta"
    expect "-d 1 getlogs a" "alpha"
    cd - >/dev/null || exit 1
    rm -rf "$dir"
}

check_zsh() {
    local file="$folder/_qvtctl"
    [[ $(head -n1 "$file") == "#compdef qvtctl" ]] || fail "_qvtctl does not start with #compdef qvtctl"
    # Spellings from "'(-d --device)'{-d,--device}'[...]" and "'(-)--version[...]".
    local got
    got=$(grep -oE "\{-[^,]+,--[^}]+\}|\)--[a-z_]+\[" "$file" | tr -d '{}()[' | tr ',' ' ' | sorted)
    # The library's zsh output leaves out the marker that ends option recognition.
    local wanted
    wanted=$(grep -vxE -- '--|--ignore_rest' <<<"$help_options")
    same "$got" "$wanted" || fail "zsh options: got '$(xargs <<<"$got")', expected '$(xargs <<<"$wanted")'"
}

# No PowerShell here to run it: its word lists are checked as text.
check_powershell() {
    local file="$folder/qvtctl-completion.ps1" got
    grep -qxF "Register-ArgumentCompleter -Native -CommandName qvtctl,qvtctl.exe -ScriptBlock {" "$file" ||
        fail "no Register-ArgumentCompleter for qvtctl,qvtctl.exe"
    # "    $options = @('-y', '--system', ...)"
    list() { sed -nE 's/^    \$'"$1"' = @\((.*)\)$/\1/p' "$file" | tr -d "'," | sorted; }
    got=$(list options)
    same "$got" "$help_options" || fail "PowerShell options: got '$(xargs <<<"$got")'"
    got=$(list commands)
    same "$got" "$help_commands" || fail "PowerShell commands: got '$(xargs <<<"$got")'"
}

check_man() {
    local page="$folder/qvtctl.1" device warnings text
    for device in utf8 ascii; do
        warnings=$(groff -ww -man -T"$device" "$page" 2>&1 >/dev/null) ||
            fail "groff -T$device failed"
        [[ -z $warnings ]] || fail "groff -T$device: $warnings"
    done
    text=$(groff -man -Tascii -P-cbou "$page")
    # Every option heads an entry of OPTIONS: "       -s level, --kav level".
    local got
    got=$(sed -n '/^OPTIONS/,/^EXIT STATUS/p' <<<"$text" | grep -E '^       -' |
        sed -E 's/ [a-z]+(,|$)/\1/g; s/,/ /g' | sorted)
    same "$got" "$help_options" ||
        fail "man OPTIONS: got '$(xargs <<<"$got")', expected '$(xargs <<<"$help_options")'"
    local commands word
    commands=$(sed -n '/^COMMANDS/,/^OPTIONS/p' <<<"$text")
    for word in $help_commands; do
        grep -qE "^       $word( |$)" <<<"$commands" || fail "man COMMANDS has no entry for $word"
    done
    for word in "-1 (255)" "-2 (254)" "-3 (253)" "-4 (252)"; do
        grep -qxF "       $word" <<<"$text" || fail "man EXIT STATUS has no entry for $word"
    done
}

"check_$what"
exit $((failures > 0))
