#!/usr/bin/env bash
# Builds the Wine test equipment with mingw-w64 into OUT_DIR: qvtbridge.sys
# (the bridge driver), qvthost.dll (its helper, for system32) and qvtreg.exe
# (its device registration).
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

# The Winsock half and the helper see only the user-mode headers, the rest
# only the DDK's.
$CC "${WARN[@]}" "${KERNEL[@]}" -c "$HERE/bridge_net.c" -o "$OUT/bridge_net.o"
# Wine calls the entry point of a native image that imports kernel32 as if
# it were DllMain, so what needs kernel32 lives in a DLL of its own.
$CC "${WARN[@]}" -shared -static-libgcc -o "$OUT/qvthost.dll" "$HERE/bridge_path.c" \
    -Wl,--out-implib,"$OUT/libqvthost.a"
$CC "${WARN[@]}" "${DDK[@]}" -c "$HERE/bridge.c" -o "$OUT/bridge.o"
$CC -shared -nostdlib -nostartfiles -Wl,--subsystem,native -Wl,-e,DriverEntry \
    -Wl,--image-base,0x140000000 -o "$OUT/qvtbridge.sys" \
    "$OUT/bridge.o" "$OUT/bridge_net.o" -L"$OUT" -lqvthost -lntoskrnl -lhal -lws2_32
$CC "${WARN[@]}" -static -o "$OUT/qvtreg.exe" "$HERE/qvtreg.c" -lsetupapi -lws2_32
