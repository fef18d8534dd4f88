#!/usr/bin/env bash
# libFuzzer targets of fuzz/: a bounded run of each, side by side, starting
# from the committed seed corpus. Any crash, sanitizer report, leak or hang
# fails the step; the input that caused it is kept in $QVT_OUT/fuzz-artifacts.
# QVT_FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
BUILD="$QVT_OUT/fuzz"
SECONDS_EACH="${QVT_FUZZ_SECONDS:-60}"
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$QVT_ROOT" -B "$BUILD" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DQVT_FUZZ=ON -DQVT_BUILD_TESTS=OFF -DQVT_WERROR=ON >/dev/null
cmake --build "$BUILD" --target qvt_fuzz_all -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ARTIFACTS="$QVT_OUT/fuzz-artifacts"
mkdir -p "$ARTIFACTS"
mapfile -t targets < <(grep -v '^$' "$BUILD/fuzz/targets.txt")
pids=()
for target in "${targets[@]}"; do
    # The run adds to a copy, never to the committed seeds.
    work="$BUILD/corpus-run/$target"
    rm -rf "$work"
    mkdir -p "$work"
    if [ -d "$QVT_ROOT/fuzz/corpus/$target" ]; then
        cp "$QVT_ROOT/fuzz/corpus/$target"/* "$work"/
    fi
    (cd "$BUILD" && "$BUILD/fuzz/$target" -max_total_time="$SECONDS_EACH" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$target-" "$work" \
        >"$BUILD/$target.log" 2>&1) &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    target="${targets[$i]}"
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/$target.log")
        echo "$target: ${runs:-?} inputs in ${SECONDS_EACH}s, no finding"
    else
        echo "$target: FAILED (log and input below)"
        tail -n 60 "$BUILD/$target.log"
        ls -l "$ARTIFACTS"/"$target"-* 2>/dev/null || true
        failed=1
    fi
done
exit "$failed"
