#!/usr/bin/env bash
# Builds the whole tree with sanitizers into its own build folder and runs
# the tests there.
#   scripts/sanitize.sh asan [ctest args]   ASan + UBSan, every unit and
#                                           end-to-end test (build-asan/)
#   scripts/sanitize.sh tsan [gtest args]   TSan, the framework and printer-link
#                                           test programs (build-tsan/)
# A sanitizer report fails the test that caused it: the instrumented
# TavikServer and simulators abort on the first report, and leaks found at
# exit make the exit status non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-asan}
shift || true
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
jobs=${TAVIK_BUILD_JOBS:-$(nproc)}
case "$kind" in
  asan)
    dir=${TAVIK_ASAN_BUILD_DIR:-build-asan}
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_BENCH=OFF \
      -DTAVIK_SANITIZE=address,undefined "${launcher[@]}" >/dev/null
    cmake --build "$dir" -- -j"$jobs"
    # The firmware reports allocation failure instead of throwing, so the
    # allocator returns null as glibc's does. Resident-memory goals are
    # measured in the normal build only (ASan keeps freed memory quarantined);
    # so is the module's file-system image, which holds the programs as they
    # go onto a module, never instrumented ones.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:abort_on_error=1:detect_stack_use_after_return=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitize/lsan.supp:print_suppressions=0}
    # Two at a time: instrumented programs keep a core busy, so more at once
    # only stretches each test (a sanitizer run of four at a time took as
    # long, and pushed the slowest card tests past the module's waits).
    ctest --test-dir "$dir" --output-on-failure -j"${TAVIK_ASAN_TEST_JOBS:-2}" \
      -E '^(Memory|FsImage)\.' "$@"
    ;;
  tsan)
    dir=${TAVIK_TSAN_BUILD_DIR:-build-tsan}
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_BENCH=OFF \
      -DTAVIK_SANITIZE=thread "${launcher[@]}" >/dev/null
    tests=(framework_test printer_test printer_link_sim_test)
    cmake --build "$dir" --target "${tests[@]}" -- -j"$jobs"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/sanitize/tsan.supp}
    export TAVIK_BUILD_DIR=$PWD/$dir TAVIK_SOURCE_DIR=$PWD
    for t in "${tests[@]}"; do
      exe=$(find "$dir/tests" -type f -name "$t" -perm -u+x | head -1)
      echo "tsan: $t"
      "$exe" --gtest_brief=1 "$@"
    done
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [ctest args]" >&2
    exit 2
    ;;
esac
