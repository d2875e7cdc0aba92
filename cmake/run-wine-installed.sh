#!/usr/bin/env bash
# Starts Velqora as a Windows user gets it, under Wine: the package of a Windows build (BUILD_DIR,
# after its `package` target) is unpacked into a fresh folder, and the Velqora.exe there is run
# from that folder in a fresh Windows 10 prefix without a display. It must print its version;
# with no browser that may show its window (Wine has no Edge), with VELQORA_BROWSER=none and with
# a registered Edge that does not start it must end with 1, say so and never print a launch
# address; instalar.bat must say what is missing; and with the build's Edge stand-in registered
# where Windows registers Edge, the page is fetched from the Linux side through the launch file
# the program gave it. Bounded to a few minutes, prefix creation included.
set -euo pipefail

build=${1:?usage: run-wine-installed.sh BUILD_DIR}
build=$(cd "$build" && pwd)
package=$(ls "$build"/package/Velqora-*-win64.zip 2>/dev/null | head -n 1 || true)
[ -n "$package" ] || { echo "run-wine-installed: no package in $build/package (build the package target)" >&2; exit 2; }
command -v curl >/dev/null || { echo "run-wine-installed: curl is not installed" >&2; exit 2; }

work="$build/wine-installed"
rm -rf "$work"
mkdir -p "$work/unpacked"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$package" "$work/unpacked"
folder="$work/unpacked/$(basename "$package" .zip)"
[ -f "$folder/Velqora.exe" ] || { echo "run-wine-installed: no Velqora.exe in the package's folder" >&2; exit 1; }

. "$(dirname "$0")/wine-prefix.sh"
wine_prefix "$work/prefix" "$work/wine-setup.log"
# The program's own defaults of a fresh user: its data under the prefix's LOCALAPPDATA.
unset VELQORA_DATA_DIR VELQORA_SIM_DIR VELQORA_SIM_MACHINE LOCALAPPDATA VELQORA_BROWSER
stand_in="$build/tests/velqora_edge_stand_in.exe"
[ -f "$stand_in" ] || stand_in="$build/velqora_edge_stand_in.exe"
[ -f "$stand_in" ] || { echo "run-wine-installed: no velqora_edge_stand_in.exe in $build" >&2; exit 2; }

fail() {
  echo "run-wine-installed: $*" >&2
  for f in "$work/out" "$work/err" "$work/version.out" "$work/version.err"; do
    if [ -f "$f" ]; then echo "--- $(basename "$f")" >&2; tail -n 40 "$f" >&2; fi
  done
  local log
  log=$(find "$WINEPREFIX/drive_c/users" -path '*/Velqora/logs/*.log' 2>/dev/null | head -n 5 || true)
  for f in $log; do echo "--- $f" >&2; tail -n 40 "$f" >&2; done
  exit 1
}
. "$(dirname "$0")/launch-page.sh"

cd "$folder"
# A GUI-subsystem program still writes to the streams it was handed.
timeout 120 "$wine" "$folder/Velqora.exe" --version >"$work/version.out" 2>"$work/version.err" </dev/null ||
  fail "Velqora.exe --version failed"
grep -q '^Velqora Beta — versão de testes [0-9]' "$work/version.out" || fail "Velqora.exe --version printed no version"
echo "run-wine-installed: $(head -n 1 "$work/version.out")"

# The start a reopen task makes, without the marker that authorises it: it ends at once with 0,
# before it asks for elevation or opens a log.
code=0
timeout 120 "$wine" "$folder/Velqora.exe" --resume-task Velqora-Retomar-00000000000000000000000000000000 \
  >"$work/out" 2>"$work/err" </dev/null || code=$?
[ "$code" = 0 ] || fail "Velqora.exe --resume-task without a marker ended with $code, not 0"
[ -z "$(find "$WINEPREFIX/drive_c/users" -path '*/Velqora/logs/velqora.log' 2>/dev/null)" ] ||
  fail "Velqora.exe --resume-task without a marker opened the log"
echo "run-wine-installed: a reopening without its marker ends with 0 and opens nothing"

# Without a browser to show it the window cannot open, and no launch address is printed instead
# (opened in the user's own browser, the session would be readable by unelevated processes):
# exit code 1, the text on standard output and the reason in the log. Wine has no Edge, and
# VELQORA_BROWSER=none counts as none.
no_window() {  # no_window WHAT LOG_LINE [VARIABLE=VALUE...]
  local what=$1 line=$2 code=0
  shift 2
  env "$@" timeout 120 "$wine" "$folder/Velqora.exe" >"$work/out" 2>"$work/err" </dev/null || code=$?
  [ "$code" = 1 ] || fail "$what: Velqora.exe ended with $code, not 1"
  grep -q 'Não foi possível abrir a interface. No Windows, confira o Microsoft Edge WebView2 Runtime e execute instalar.bat.' \
    "$work/out" || fail "$what: no failure text on standard output"
  if tr -d '\r' <"$work/out" | grep -q '^Velqora: http'; then fail "$what: a launch address was printed"; fi
  log=$(find "$WINEPREFIX/drive_c/users" -path '*/Velqora/logs/velqora.log' | head -n 1)
  grep -qF -- "$line" "$log" || fail "$what: no line \"$line\" in the log"
  echo "run-wine-installed: $what: it ends with 1, says why and prints no address"
}
no_window "without Edge" 'Interface web não iniciou: BrowserMissing'
no_window "with VELQORA_BROWSER=none" 'Janela local sem navegador: VELQORA_BROWSER=none não vale no Windows' \
  VELQORA_BROWSER=none

# instalar.bat in the same folder: it finds no Edge in Wine and says so (exit code 1), and with an
# Edge registered where Windows registers it nothing is missing (exit code 0).
instalar() {  # instalar EXPECTED_CODE LINE...
  local expected=$1 line code=0
  shift
  timeout 120 "$wine" cmd /c instalar.bat >"$work/instalar.out" 2>&1 </dev/null || code=$?
  [ "$code" = "$expected" ] || fail "instalar.bat ended with $code, not $expected: $(cat "$work/instalar.out")"
  for line in "$@"; do
    grep -qF -- "$line" "$work/instalar.out" || fail "instalar.bat did not say: $line ($(cat "$work/instalar.out"))"
  done
}
instalar 1 '[ok]    Windows 10 ou 11.' '[ok]    Windows de 64 bits (x64).' '[falta] Microsoft Edge.' \
  '[ok]    Arquivos do Velqora nesta pasta.'
mkdir -p "$WINEPREFIX/drive_c/velqora-edge"
printf 'MZ' >"$WINEPREFIX/drive_c/velqora-edge/msedge.exe"
wine_setup "$work/wine-setup.log" timeout 120 "$wine" reg add \
  'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe' /ve /d 'C:\velqora-edge\msedge.exe' /f
instalar 0 '[ok]    Microsoft Edge: "C:\velqora-edge\msedge.exe"' 'Tudo pronto. Execute iniciar.bat para abrir o Velqora.'
echo "run-wine-installed: instalar.bat names what is missing, and finds a registered Edge"

# That registered "Edge" is no program: it does not start, and that ends in the error too.
no_window "with an Edge that does not start" 'Navegador não iniciou: CreateProcessW falhou'

# The stand-in where Edge is registered: the window opens through the launch file, and the page
# is fetched from the Linux side with the address the stand-in copied out of it.
cp "$stand_in" "$WINEPREFIX/drive_c/velqora-edge/msedge.exe"
: >"$WINEPREFIX/drive_c/velqora-edge/launched.txt"
timeout 300 "$wine" "$folder/Velqora.exe" >"$work/out" 2>"$work/err" </dev/null &
pid=$!
wait_launch_address "$WINEPREFIX/drive_c/velqora-edge/launched.txt" "$pid" 1200
if tr -d '\r' <"$work/out" | grep -q '^Velqora: http'; then fail "a launch address was printed beside the window"; fi
echo "run-wine-installed: the window's launch file reached the Edge stand-in; fetching the page"
fetch_page "$address" 20
echo "run-wine-installed: page arrived ($(wc -c <"$page") bytes) from the installed Velqora.exe"
"$wineserver" -k >/dev/null 2>&1 || true
wait "$pid" 2>/dev/null || true
"$wineserver" -w >/dev/null 2>&1 || true
