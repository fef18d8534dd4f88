#!/usr/bin/env bash
# qvtmon's generated completions and manual page against what qvtmon itself
# reports in --help: the same options in every file, a bash completion that
# offers them, and a manual page with every field, rendered without warnings.
#
# Usage: qvtmon_completion_test.sh QVTMON COMPLETION_FOLDER
set -u
qvtmon=$1
folder=$2
# shellcheck source=tests/completion/completion_kit.sh
source "$(dirname "$0")/completion_kit.sh"

help=$("$qvtmon" --help) || { echo "qvtmon --help failed"; exit 1; }
# "   -d <index>,  --device <index>" and "   --version" in the usage list.
options=$(sed -n '/^Where:/,/^Fields/p' <<<"$help" | grep -E '^   -' |
    sed -E 's/ <[^>]*>//g; s/,  / /g' | sorted)
# "   eth0_address          eth0 IPv4 address, dotted" under Fields.
fields=$(sed -n '/^Fields/,/^Exit status/p' <<<"$help" | grep -oE '^   [a-z0-9_]+' | sorted)
[[ -n $options && $(wc -l <<<"$fields") -gt 30 ]] || { echo "cannot read qvtmon --help"; exit 1; }

# bash: what it offers for "qvtmon -" and after a value option.
# shellcheck source=/dev/null
source "$folder/qvtmon.bash"
offered() { offered_by qvtmon "$1"; }
got=$(offered "-")
same "$got" "$options" || fail "bash offers '$got' for '-'"
got=$(offered "--form")
[[ $got == "--format" ]] || fail "bash offers '$got' for '--form'"
got=$(offered "--timeout ")
[[ -z $got ]] || fail "bash offers '$got' for a --timeout value"
got=$(offered "--format ")
same "$got" "json csv prometheus" || fail "bash offers '$got' for a --format value"
got=$(offered "-d 2 --format p")
[[ $got == prometheus ]] || fail "bash offers '$got' for '--format p'"
grep -qxF "    \$optionValues['--format'] = @('json', 'csv', 'prometheus')" "$folder/qvtmon-completion.ps1" ||
    fail "PowerShell offers no --format values"

# zsh and PowerShell: the same spellings.
# "'(-d --device)'{-d,--device}'[...", "'(-)--version[..." and "'--loop[...".
got=$(grep -oE "\{-[^,]+,--[^}]+\}|^  '(\(-\))?--[a-z_]+\[" "$folder/_qvtmon" |
    sed -E "s/^  '(\\(-\\))?//" | tr -d '{}()[' | tr ',' ' ' | sorted)
same "$got" "$(grep -vxE -- '--|--ignore_rest' <<<"$options")" || fail "zsh options: $(xargs <<<"$got")"
got=$(sed -nE "s/^    \\\$options = @\((.*)\)$/\1/p" "$folder/qvtmon-completion.ps1" | tr -d "'," | sorted)
same "$got" "$options" || fail "PowerShell options: $(xargs <<<"$got")"

# The manual page: no warnings, every option and every field.
page="$folder/qvtmon.1"
for device in utf8 ascii; do
    warnings=$(groff -ww -man -T"$device" "$page" 2>&1 >/dev/null) || fail "groff -T$device failed"
    [[ -z $warnings ]] || fail "groff -T$device: $warnings"
done
text=$(groff -man -Tascii -P-cbou "$page")
got=$(sed -n '/^OPTIONS/,/^EXIT STATUS/p' <<<"$text" | grep -E '^       -' |
    sed -E 's/ [a-z|]+(,|$)/\1/g; s/,/ /g' | sorted)
same "$got" "$options" || fail "man OPTIONS: $(xargs <<<"$got")"
got=$(sed -n '/^FIELDS/,/^OPTIONS/p' <<<"$text" | grep -oE '^       [a-z0-9_]+' | sorted)
same "$got" "$fields" || fail "man FIELDS: $(xargs <<<"$got")"
for status in 0 1 2 3; do
    grep -qE "^       $status      [a-z]" <<<"$text" || fail "man EXIT STATUS has no entry for $status"
done
exit $((failures > 0))
