#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need; with --fuzz also the
# compiler and runtimes of the fuzzers (scripts/fuzz.sh). Idempotent; run as root on Debian 12.
set -euo pipefail

PACKAGES=(
  cmake g++ ninja-build git binutils pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-thread-dev libboost-filesystem-dev libboost-date-time-dev libboost-system-dev
  libiniparser-dev libmd-dev libfann-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-photo-dev
  libtiff-dev libtiff-tools libjpeg-dev libjpeg-turbo-progs libdcmtk-dev zlib1g-dev
  qt6-base-dev qt6-tools-dev libusb-1.0-0-dev libsimpleini-dev
  libxmlrpc-core-c3-dev libcurl4-openssl-dev
  libqt6opengl6-dev libgl-dev libxkbcommon-dev libssl-dev xvfb xauth
  python3 openjdk-17-jdk-headless
)
if [ "${1:-}" = --fuzz ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
