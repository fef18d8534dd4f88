#!/usr/bin/env bash
# Builds the Wine test equipment with mingw-w64: qvtbridge.sys (the bridge
# driver) and qvtreg.exe (its device registration) into OUT_DIR.
#   tests/wine/bridge/build.sh OUT_DIR
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
OUT="${1:?usage: build.sh OUT_DIR}"
mkdir -p "$OUT"
CC=x86_64-w64-mingw32-gcc-posix
WARN=(-Wall -Wextra -Werror -O2)
# No CRT in a driver: no stack protector, no stack probes.
KERNEL=(-fno-stack-protector -mno-stack-arg-probe)
DDK=(-I/usr/share/mingw-w64/include/ddk "${KERNEL[@]}")

# The Winsock and path halves see only the user-mode headers, the rest only
# the DDK's.
$CC "${WARN[@]}" "${KERNEL[@]}" -c "$HERE/bridge_net.c" -o "$OUT/bridge_net.o"
$CC "${WARN[@]}" "${KERNEL[@]}" -c "$HERE/bridge_path.c" -o "$OUT/bridge_path.o"
$CC "${WARN[@]}" "${DDK[@]}" -c "$HERE/bridge.c" -o "$OUT/bridge.o"
$CC -shared -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,-e,DriverEntry \
    -Wl,--image-base,0x140000000 -o "$OUT/qvtbridge.sys" \
    "$OUT/bridge.o" "$OUT/bridge_net.o" "$OUT/bridge_path.o" -lntoskrnl -lhal -lws2_32 -lkernel32
$CC "${WARN[@]}" -static -o "$OUT/qvtreg.exe" "$HERE/qvtreg.c" -lsetupapi -lws2_32
