#!/usr/bin/env bash
# Runs the platform conformance suite of a Windows build (BUILD_DIR) under Wine, in a fresh
# Windows 10 prefix inside the build folder. Works without a display. Ends with the suite's exit code.
set -euo pipefail

build=${1:?usage: run-wine-conformance.sh BUILD_DIR [gtest arguments...]}
shift
build=$(cd "$build" && pwd)

exe=""
for candidate in "$build/tests/velqora_conformance_win32.exe" "$build/velqora_conformance_win32.exe"; do
  if [ -f "$candidate" ]; then exe=$candidate; break; fi
done
if [ -z "$exe" ]; then
  echo "run-wine-conformance: no velqora_conformance_win32.exe in $build" >&2
  exit 2
fi

# Debian keeps the 64-bit loader out of PATH.
wine=""
for candidate in "$(command -v wine64 || true)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64 "$(command -v wine || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; break; fi
done
if [ -z "$wine" ]; then
  echo "run-wine-conformance: wine64 is not installed" >&2
  exit 2
fi
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installers (they would ask through a window), and no display at all.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WINEPREFIX"
stop_wine() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

# Prefix creation talks a lot; its output is shown only when it fails.
setup_log="$build/wine-setup.log"
setup() {
  if ! "$@" >>"$setup_log" 2>&1; then
    echo "run-wine-conformance: failed: $*" >&2
    cat "$setup_log" >&2
    exit 3
  fi
}
echo "run-wine-conformance: creating the Wine prefix"
: >"$setup_log"
setup timeout 300 "$wine" wineboot -i
setup timeout 120 "$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f
setup timeout 120 "$wineserver" -w

echo "run-wine-conformance: $exe"
status=0
timeout 1800 "$wine" "$exe" --gtest_color=no "$@" || status=$?
exit "$status"
