# Sourced by the completion tests: failure counting, word-list comparison and
# a bash completion driven as bash calls it.

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Sorted, one a line, blank entries dropped.
sorted() { tr ' ' '\n' | grep -v '^$' | LC_ALL=C sort; }
same() { [[ $(sorted <<<"$1") == $(sorted <<<"$2") ]]; }

# What PROGRAM's sourced bash completion offers for the command line
# "PROGRAM $2", the cursor at its end.
offered_by() {
    local program=$1 line="$1 $2"
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "_$program" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"
}
