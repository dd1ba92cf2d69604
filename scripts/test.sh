#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the
# normal build's tests, the same tests built with ASan + UBSan
# (scripts/sanitize.sh asan), and each fuzz target for a short time
# (scripts/fuzz.sh). Arguments go to the normal build's ctest.
#   TAVIK_SANITIZE_TESTS=0   skip the sanitizer build
#   TAVIK_FUZZ_SECONDS=N     seconds per fuzz target (default 10; 0 skips)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD_DIR=${TAVIK_BUILD_DIR:-build}
# Tests that start the firmware make their own network namespace and
# sysroot, so they can run side by side. Most of an end-to-end test's time
# is spent waiting on the module, its peers and their time-outs (about a
# third of a core each), so four at a time keep two cores busy.
#   TAVIK_TEST_JOBS=N        tests at a time (default 4; the sanitizer
#                            build's: TAVIK_ASAN_TEST_JOBS, default 2)
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"${TAVIK_TEST_JOBS:-4}" "$@"
if [ "${TAVIK_SANITIZE_TESTS:-1}" != 0 ]; then
  scripts/sanitize.sh asan
fi
if [ "${TAVIK_FUZZ_SECONDS:-10}" != 0 ]; then
  scripts/fuzz.sh "${TAVIK_FUZZ_SECONDS:-10}"
fi
