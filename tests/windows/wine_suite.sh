#!/usr/bin/env bash
# qvtctl.exe under Wine against the Linux build, for every command line that
# needs no card: the same arguments must give the same standard output,
# standard error and exit status, byte for byte (Windows line ends aside).
#
#   tests/windows/wine_suite.sh WINDOWS_QVTCTL_EXE LINUX_QVTCTL
#
# QVT_WINE_DIR names the folder of the Wine environment (see wine-env.sh); by
# default a temporary one is made and removed again.
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 WINDOWS_QVTCTL_EXE LINUX_QVTCTL" >&2
    exit 2
fi
WIN_EXE="$(realpath "$1")"
LINUX_EXE="$(realpath "$2")"
HERE="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/windows/wine-env.sh
. "$HERE/wine-env.sh"

OWN_DIR=""
if [ -z "${QVT_WINE_DIR:-}" ]; then
    OWN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/qvt-wine.XXXXXX")"
    QVT_WINE_DIR="$OWN_DIR"
fi
WORK="$(mktemp -d "${TMPDIR:-/tmp}/qvt-wine-suite.XXXXXX")"
cleanup() {
    wine_env_stop
    rm -rf "$WORK"
    if [ -n "$OWN_DIR" ]; then rm -rf "$OWN_DIR"; fi
}
trap cleanup EXIT
wine_env_start "$QVT_WINE_DIR"

# No virtual driver answers here, so the Linux build sees no card either.
export QVT550_DRIVER_SOCKET="$WORK/no-driver.sock"

# Usage lines print argv[0], and the library wraps them by its length: the
# Linux build is given exactly the name that Wine hands the Windows build.
PROGRAM="$(winepath -w "$WIN_EXE" </dev/null 2>/dev/null | tr -d '\r')"
if [ -z "$PROGRAM" ]; then
    echo "winepath gave no Windows path for $WIN_EXE" >&2
    exit 1
fi

passed=0
failed=0

# check NAME ARGS...: one command line on both builds.
check() {
    local name="$1"
    shift
    local dir="$WORK/$name"
    mkdir -p "$dir"
    local win_status=0 linux_status=0
    (cd "$dir" && wine "$WIN_EXE" "$@" </dev/null >"$dir/win.out" 2>"$dir/win.err") ||
        win_status=$?
    (cd "$dir" && exec -a "$PROGRAM" "$LINUX_EXE" "$@" </dev/null >"$dir/linux.out" \
        2>"$dir/linux.err") || linux_status=$?
    sed -i 's/\r$//' "$dir/win.out" "$dir/win.err"

    local ok=1
    if [ "$win_status" -ne "$linux_status" ]; then
        echo "--- $name: exit status: windows $win_status, linux $linux_status"
        ok=0
    fi
    local stream
    for stream in out err; do
        if ! cmp -s "$dir/win.$stream" "$dir/linux.$stream"; then
            echo "--- $name: standard $stream differs (- linux, + windows)"
            diff -u "$dir/linux.$stream" "$dir/win.$stream" | tail -n +3 | head -40 || true
            ok=0
        fi
    done
    # An empty pair of outputs would compare equal for a program that failed
    # to start at all (Wine's missing-DLL status 53 prints nothing).
    if [ ! -s "$dir/linux.out" ] && [ ! -s "$dir/linux.err" ]; then
        echo "--- $name: the Linux build printed nothing"
        ok=0
    fi
    if [ "$ok" -eq 1 ]; then
        passed=$((passed + 1))
    else
        echo "FAILED: $name: qvtctl $*"
        failed=$((failed + 1))
    fi
}

# The library's own texts.
check help --help
check help-short -h
check help-before-bad-word --help badword
check version --version
check version-after-options -d 2 --version getinfo

# Parse errors: standard error and status 1, before any card is looked for.
check no-command
check bad-word badword
check bad-word-case GETINFO
check bad-word-before-help badword --help
check unknown-option-first -z getinfo
check joined-value-first -d2 getinfo
check device-not-integer -d x getinfo
check device-two-integers -d "1 2" getinfo
check device-twice -d 1 -d 2 getinfo
check device-missing-value getinfo -d
check device-empty -d "" getinfo
check kav-blank setlog file -s " "
check kav-missing-value setlog file --kav
check switch-twice -l -l setlog file

# Answers from the empty card list.
check numcards getnumcards
check numcards-with-index getnumcards -d 7
check terminal-no-card terminal
check terminal-no-card-index terminal -d 2
check index-not-looked-at getinfo -d 5
check index-negative getinfo -d -1
check extra-words getinfo extra words
check unknown-option-after getinfo -z
check joined-value-after getinfo -d2
check ignore-rest setlog -- -x
check joined-switches setlog all -lp -s 3 -g 4
for word in getinfo getmac gettemp setip getip getlogs setlog getload; do
    check "no-card-$word" "$word"
done
check setip-usage-not-reached setip eth0
check getlogs-usage-not-reached getlogs

echo "wine_suite: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
