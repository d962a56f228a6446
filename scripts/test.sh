#!/usr/bin/env bash
# Installs dependencies, configures, builds and runs every test, then prints the time of each
# phase (also when one fails).
# Extra arguments go to cmake's configure step (e.g. -DVEXIL_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# Most test time is spent waiting on devices' real reply limits, not computing: twice as many tests as
# cores, and at least eight, keep the cores busy (the suite is made to pass with every core busy).
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2 > 8 ? JOBS * 2 : 8))}

TIMES=()
STARTED=$SECONDS
# phase NAME COMMAND...: runs the command and keeps its time in seconds.
phase() {
  local name=$1 t0=$SECONDS rc=0
  shift
  "$@" || rc=$?
  TIMES+=("$(printf '%-10s %5d s' "$name" $((SECONDS - t0)))$([ $rc -eq 0 ] || echo "  (failed: $rc)")")
  return $rc
}
report() {
  echo "---- phase times"
  printf '%s\n' "${TIMES[@]}"
  printf '%-10s %5d s\n' total $((SECONDS - STARTED))
}
trap report EXIT

phase install ./scripts/install-deps.sh
# The benchmarks are not tests: scripts/bench.sh adds them to the same build directory.
phase configure cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXIL_WERROR=ON \
  -DVEXIL_BUILD_TESTS=ON -DVEXIL_BUILD_BENCH=OFF "$@"
phase build cmake --build "$BUILD_DIR" -j "$JOBS"
# A fresh build directory starts from the times of the tests that take a second or more
# (tests/test-times.txt, in ctest's cost format), so that those waiting out long bounds start first
# instead of last; ctest keeps its own times from then on. Refresh the file from a build directory's
# Testing/Temporary/CTestCostData.txt (lines of three fields, a second or more).
costs="$BUILD_DIR/Testing/Temporary/CTestCostData.txt"
if [ ! -e "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/test-times.txt "$costs"
fi
phase tests ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 600
