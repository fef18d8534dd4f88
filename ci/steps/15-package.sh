#!/usr/bin/env bash
# Installs the Linux build into a fresh prefix, builds a separate project
# against the installed card access library and runs it, and packs the TGZ.
set -euo pipefail
BUILD="$QVT_OUT/linux"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/qvt-package.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
for program in qvtctl qvtsim; do
    if [ ! -x "$WORK/prefix/bin/$program" ]; then
        echo "install lacks bin/$program" >&2
        exit 1
    fi
done

cmake -S "$QVT_ROOT/packaging/consumer" -B "$WORK/consumer" \
      -DCMAKE_PREFIX_PATH="$WORK/prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >/dev/null
cmake --build "$WORK/consumer" >/dev/null
"$WORK/consumer/qvtcard_consumer"

(cd "$BUILD" && cpack -G TGZ >/dev/null)
echo "built $(ls "$BUILD"/qvtctl-*-linux-*.tar.gz)"
