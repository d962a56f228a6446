#!/usr/bin/env bash
# Installs dependencies, configures, builds and runs every test.
# Extra arguments go to cmake's configure step (e.g. -DVEXIL_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

./scripts/install-deps.sh
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXIL_WERROR=ON \
  -DVEXIL_BUILD_TESTS=ON -DVEXIL_BUILD_BENCH=ON "$@"
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$JOBS" --timeout 600
