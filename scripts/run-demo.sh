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

# Only the demo's two programs are built. A build directory that is configured already is left as it is
# (the test command's tests and the benchmarks stay in it); a new one is configured as scripts/test.sh
# configures it, so that the test command's own configure changes nothing.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$SRC" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXIL_WERROR=ON \
    -DVEXIL_BUILD_TESTS=ON -DVEXIL_BUILD_BENCH=OFF
fi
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
[PREPRC]
DebugLevel  = 0
[QUARN]
ClipLowPct = 0.1
ClipHighPct = 0.1
Dice2Enabled = 1
Dice2Strenght = 1.0
Dice2Gamma = 1.5
SelectedSCurve = 1
SelectedSCurveForDice2 = 1
SoftTissueFilterEnabled = 1
SoftTissueFilterScale = 2.5
SoftTissueFilterEdgeThreshold = 55
SoftTissueFilterMarginLim = 2000
[QUARN_S1]
Name = Quarn ceph
NoControlPoints = 9
CurveMode = 1
InputPerCent = 0.5
OutputPerCent = 0.7
x1 = 0
y1 = 0
x2 = 687
y2 = 122
x3 = 1437
y3 = 307
x4 = 1562
y4 = 819
x5 = 1812
y5 = 2047
x6 = 2031
y6 = 3071
x7 = 2187
y7 = 3686
x8 = 2312
y8 = 3891
x9 = 4095
y9 = 4095
INI

"$BUILD_DIR/tools/make-sample-image" "$ROOT/Samples/db_image_pan0.tif"

OUT="$ROOT/Images/demo_$(date +%Y%m%d_%H%M%S)_PAN.tif"
"$BUILD_DIR/tools/vexil-capture" --root "$ROOT" --config "$ROOT/Config" --out "$OUT"
echo "Demo image written to: $OUT"
echo "Library log: $ROOT/Logs/Vexil.log"
