#!/usr/bin/env bash
# Installs dependencies, configures, builds and runs every test, then prints the time of each
# phase (also when one fails).
# Extra arguments go to cmake's configure step (e.g. -DVEXIL_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
# Most test time is spent waiting on devices' real reply limits, not computing: twice as many tests as
# cores keep the cores busy (the suite is made to pass with every core busy).
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}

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
phase tests ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS" --timeout 600
