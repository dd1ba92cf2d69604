#!/usr/bin/env bash
# Configures and builds into build/: the whole tree, or only the targets
# named (scripts/run.sh builds tavik_run_programs).
#   scripts/build.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TAVIK_BUILD_DIR:-build}
# Configure every time, so that a changed folder list is seen.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" "${targets[@]}" -- -j"$(nproc)"
