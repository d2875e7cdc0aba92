# Sourced by the scripts that run Windows programs under Wine. wine_prefix DIR LOG makes a fresh
# Windows 10 prefix in DIR with no display and no Mono or Gecko installers (they would ask through
# a window), and exports what the wine commands need; `$wine` and `$wineserver` are the commands.
# The prefix's wineserver is ended when the calling script exits. Prefix creation talks a lot:
# its output goes to LOG and is shown only when it fails.

wine_prefix() {
  local prefix=$1 log=$2
  # Debian keeps the 64-bit loader out of PATH.
  wine=""
  local candidate
  for candidate in "$(command -v wine64 || true)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64 "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; break; fi
  done
  if [ -z "$wine" ]; then
    echo "$(basename "$0"): wine64 is not installed" >&2
    exit 2
  fi
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

  export WINEPREFIX="$prefix"
  export WINEARCH=win64
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY

  rm -rf "$WINEPREFIX"
  trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
  : >"$log"
  echo "$(basename "$0"): creating the Wine prefix"
  wine_setup "$log" timeout 300 "$wine" wineboot -i
  wine_setup "$log" timeout 120 "$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f
  wine_setup "$log" timeout 120 "$wineserver" -w
}

wine_setup() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "$(basename "$0"): failed: $*" >&2
    cat "$log" >&2
    exit 3
  fi
}
