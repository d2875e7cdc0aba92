#!/usr/bin/env bash
# Runs the platform conformance suite of a Windows build (BUILD_DIR) under Wine, in a fresh
# Windows 10 prefix inside the build folder, on a virtual X display of its own (xvfb-run picks a
# free server number and listens on no TCP port) so that the display calls have a monitor to list
# and test. The prefix is made without a display. Ends with the suite's exit code.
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

if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "run-wine-conformance: xvfb-run is not installed (cmake/setup-debian.sh installs it)" >&2
  exit 2
fi

. "$(dirname "$0")/wine-prefix.sh"
wine_prefix "$build/wine-prefix" "$build/wine-setup.log"

echo "run-wine-conformance: $exe"
status=0
# The prefix's processes end before the display does, so none of them loses its X connection.
timeout 1800 xvfb-run -a -e "$build/xvfb.log" \
  sh -c 'server=$1; shift; status=0; "$@" || status=$?; "$server" -k; exit "$status"' sh \
  "$wineserver" "$wine" "$exe" --gtest_color=no "$@" || status=$?
exit "$status"
