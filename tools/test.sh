#!/usr/bin/env bash
# Installs what the build needs, builds, and runs every test: each step of
# ci/steps/ in name order. Used by CI and by developers alike.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
export QVT_ROOT="$ROOT"
export QVT_OUT="${QVT_OUT:-$ROOT/out}"
mkdir -p "$QVT_OUT"

"$ROOT/tools/install-deps.sh"

for step in "$ROOT"/ci/steps/*.sh; do
    echo "=== $(basename "$step")"
    start=$(date +%s)
    bash "$step"
    echo "=== $(basename "$step") took $(( $(date +%s) - start ))s"
done
