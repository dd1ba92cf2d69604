#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) into build-fuzz/ and
# runs each for SECONDS (default 60) on a copy of its seed corpus. A target
# that finds a crash, a leak or a sanitizer report leaves its reproducer in
# build-fuzz/findings/<target>/; the others still run, and the script fails
# at the end, naming the targets with findings.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
shift || true
BUILD_DIR=${TAVIK_FUZZ_BUILD_DIR:-build-fuzz}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVIK_FUZZ=ON -DTAVIK_TESTS=OFF -DTAVIK_BENCH=OFF "${launcher[@]}" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(ninja -C "$BUILD_DIR" -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): phony$/\1/p' | sed 's/^fuzz_//' | sort -u)
fi
cmake --build "$BUILD_DIR" --target "${targets[@]/#/fuzz_}" -- -j"${TAVIK_BUILD_JOBS:-2}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  work="$BUILD_DIR/corpus/$t"
  findings="$BUILD_DIR/findings/$t"
  mkdir -p "$work" "$findings"
  cp -n tests/fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  log="$BUILD_DIR/fuzz_$t.log"
  # A target's own libFuzzer flags, one per line (tests/fuzz/NAME.flags).
  flags=()
  if [ -f "tests/fuzz/$t.flags" ]; then mapfile -t flags < <(grep -v '^#' "tests/fuzz/$t.flags"); fi
  if "$BUILD_DIR/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=25 \
       -rss_limit_mb=2560 -max_len=16384 -print_final_stats=1 -artifact_prefix="$findings/" \
       "${flags[@]}" "$work" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz: $t: ${runs:-?} executions in ${SECONDS_PER_TARGET}s, nothing found"
  else
    echo "fuzz: $t: FAILED (see $log and $findings/)"
    tail -40 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
