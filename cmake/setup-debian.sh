#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the Windows cross build need, when missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config python3
  nlohmann-json3-dev libspdlog-dev libfmt-dev libboost-dev libssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
