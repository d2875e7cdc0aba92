#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the Windows cross build need, when missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config python3 python3-vdf python3-pefile curl
  nlohmann-json3-dev libspdlog-dev libfmt-dev libboost-dev libssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libgcrypt-mingw-w64-dev wine wine64 xvfb xauth
  chromium fonts-inter fonts-sora woff2
  clang libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm by command: a Node.js from another source may bring its own npm, which then
# conflicts with Debian's npm package.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core for the end-to-end tests, from the lock file.
tests="$(cd "$(dirname "$0")/.." && pwd)/tests"
e2e="$tests/e2e"
if [ -f "$e2e/package-lock.json" ] && [ ! -d "$e2e/node_modules/playwright-core" ]; then
  (cd "$e2e" && npm ci --no-audit --no-fund)
fi
# The PowerShell grammar and web-tree-sitter for the script check, from the lock file. Only the
# grammar's WebAssembly build is used, so its native add-on is neither fetched nor built.
scripts="$tests/scripts"
if [ -f "$scripts/package-lock.json" ] && [ ! -f "$scripts/node_modules/tree-sitter-powershell/tree-sitter-powershell.wasm" ]; then
  (cd "$scripts" && npm ci --ignore-scripts --no-audit --no-fund)
fi
