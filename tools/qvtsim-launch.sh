#!/usr/bin/env bash
# Starts qvtsim in the background and waits until it serves: the one way the
# scripts (tools/demo.sh, ci/steps/15-package.sh, tests/wine/run-wine.sh,
# bench/run) bring up a virtual driver.
#
# Sourced:
#   qvtsim_start LOG QVTSIM [OPTION...]  starts QVTSIM with the options, its
#       standard error appended to LOG, sets QVTSIM_PID and returns once
#       qvtsim has printed its "serving" line; 1, with LOG on standard error,
#       when it ends or is not ready within 10 s.
#   qvtsim_port LOG   prints the port of its "listening on 127.0.0.1:PORT" line.
#   qvtsim_stop       ends the qvtsim that qvtsim_start started, if any.
# Run:
#   qvtsim-launch.sh wait LOG PID  waits as qvtsim_start does for a qvtsim
#       started otherwise, with its standard error going to LOG.

qvtsim_wait() {
    local log=$1 pid=$2 tries=0
    until grep -q "qvtsim: serving" "$log" 2>/dev/null; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$tries" -ge 200 ]; then
            cat "$log" >&2 2>/dev/null
            echo "qvtsim did not start" >&2
            return 1
        fi
        sleep 0.05
        tries=$((tries + 1))
    done
}

qvtsim_start() {
    local log=$1
    shift
    "$@" </dev/null >/dev/null 2>>"$log" &
    QVTSIM_PID=$!
    qvtsim_wait "$log" "$QVTSIM_PID"
}

qvtsim_port() {
    sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" | head -1
}

qvtsim_stop() {
    if [ -n "${QVTSIM_PID:-}" ]; then
        kill "$QVTSIM_PID" 2>/dev/null || true
        wait "$QVTSIM_PID" 2>/dev/null || true
    fi
    QVTSIM_PID=""
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ $# -ne 3 ] || [ "$1" != wait ]; then
        echo "usage: $0 wait LOG PID" >&2
        exit 2
    fi
    qvtsim_wait "$2" "$3"
fi
