#!/usr/bin/env bash
# Builds the library and its tools, sets up a data root with a synthetic sample image and captures
# from the demo device through the command-line host.
#
#   ./scripts/run-demo.sh [DIR]     (DIR defaults to demo-root in the clone)
#
# Only installing missing packages needs root (sudo is used when available); everything else runs
# as the calling user and writes below DIR and the build directory.
set -euo pipefail
# DIR is taken relative to where the script is called from.
if [ $# -ge 1 ]; then
  mkdir -p "$1"
  ROOT=$(cd "$1" && pwd)
fi
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
if [ -z "${ROOT:-}" ]; then
  mkdir -p demo-root
  ROOT="$SRC/demo-root"
fi

if ! ./scripts/install-deps.sh; then
  if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then
    sudo ./scripts/install-deps.sh
  else
    echo "run-demo: install the missing packages first (as root: ./scripts/install-deps.sh)" >&2
    exit 1
  fi
fi

cmake -S "$SRC" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXIL_BUILD_TESTS=OFF \
  -DVEXIL_BUILD_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$JOBS" --target vexil-capture make-sample-image

mkdir -p "$ROOT/Config" "$ROOT/Samples" "$ROOT/Images" "$ROOT/Temp" "$ROOT/Logs" "$ROOT/Calib"
cat > "$ROOT/Config/vexil.ini" <<INI
[LOGFILE]
LogFilePath = $ROOT/Logs
[PATHS]
ImagesDir   = $ROOT/Images
TempDir     = $ROOT/Temp
SamplesDir  = $ROOT/Samples
ConfigFiles = $ROOT/Config
CalibFiles  = $ROOT/Calib
ReadOnlyDir = $ROOT
INI

"$BUILD_DIR/tools/make-sample-image" "$ROOT/Samples/db_image_pan0.tif"

OUT="$ROOT/Images/demo_$(date +%Y%m%d_%H%M%S)_PAN.tif"
"$BUILD_DIR/tools/vexil-capture" --root "$ROOT" --config "$ROOT/Config" --out "$OUT"
echo "Demo image written to: $OUT"
echo "Library log: $ROOT/Logs/Vexil.log"
