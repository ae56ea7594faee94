#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (as root), only
# when something is missing.  Safe to run any number of times.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev ccache rapidjson-dev libgtest-dev googletest help2man
          libbenchmark-dev libcli11-dev g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  missing+=(i386-architecture)
fi
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (${missing[*]}): run this script as root" >&2
  exit 1
fi
dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
