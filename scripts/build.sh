#!/usr/bin/env bash
# Configures and builds one flavour: native (Linux) or win32 (MinGW cross).
#   scripts/build.sh native|win32|sanitize|tsan|fuzz|bench|bench-win32
# VEX_BUILD_JOBS: parallel build jobs (default: the processors)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-native}
common=(-G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
case "$flavour" in
  native)   cmake -S . -B build/native "${common[@]}" ;;
  win32)    cmake -S . -B build/win32 "${common[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake ;;
  sanitize) cmake -S . -B build/sanitize "${common[@]}" -DVEX_SANITIZE=ON ;;
  tsan)     CC=clang CXX=clang++ cmake -S . -B build/tsan "${common[@]}" -DVEX_TSAN=ON ;;
  fuzz)     CC=clang CXX=clang++ cmake -S . -B build/fuzz "${common[@]}" -DVEX_FUZZ=ON ;;
  bench)    cmake -S . -B build/bench "${common[@]}" -DCMAKE_BUILD_TYPE=Release -DVEX_BENCH=ON ;;
  bench-win32) cmake -S . -B build/bench-win32 "${common[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
                 -DCMAKE_BUILD_TYPE=Release -DVEX_BENCH=ON ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake --build "build/$flavour" -j "${VEX_BUILD_JOBS:-$(nproc)}"
