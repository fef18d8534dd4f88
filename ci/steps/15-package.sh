#!/usr/bin/env bash
# Installs the Linux build into a fresh prefix, builds a separate project
# against the installed card access library and runs it, and packs the TGZ.
set -euo pipefail
BUILD="$QVT_OUT/linux"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/qvt-package.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
for program in qvtctl qvtmon qvtsim; do
    if [ ! -x "$WORK/prefix/bin/$program" ]; then
        echo "install lacks bin/$program" >&2
        exit 1
    fi
done

cmake -S "$QVT_ROOT/packaging/consumer" -B "$WORK/consumer" \
      -DCMAKE_PREFIX_PATH="$WORK/prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$WORK/consumer" >/dev/null
# With no driver the consumer finds no card; against the installed qvtsim's
# two built-in cards it opens both and reads their load.
QVT550_DRIVER_SOCKET="$WORK/none.sock" "$WORK/consumer/qvtcard_consumer" 0
# shellcheck source=tools/qvtsim-launch.sh
source "$QVT_ROOT/tools/qvtsim-launch.sh"
trap 'qvtsim_stop; rm -rf "$WORK"' EXIT
qvtsim_start "$WORK/qvtsim.log" "$WORK/prefix/bin/qvtsim" -q --socket "$WORK/cards.sock"
QVT550_DRIVER_SOCKET="$WORK/cards.sock" "$WORK/consumer/qvtcard_consumer" 2

(cd "$BUILD" && cpack -G TGZ >/dev/null)
echo "built $(ls "$BUILD"/qvtctl-*-linux-*.tar.gz)"
