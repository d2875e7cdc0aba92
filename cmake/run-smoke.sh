#!/usr/bin/env bash
# Starts a built program as the README's run command does (BUILD_DIR/velqora), on a fresh data
# folder and a fresh simulated machine and without a browser; reads the launch address it prints,
# fetches the page through it and stops the program with SIGTERM. Fails unless the page arrives,
# the program ends with exit code 0 and its log has the shutdown line. Bounded to about a minute.
set -euo pipefail

build=${1:?usage: run-smoke.sh BUILD_DIR}
program="$(cd "$build" && pwd)/velqora"
[ -x "$program" ] || { echo "run-smoke: no program at $program" >&2; exit 2; }
command -v curl >/dev/null || { echo "run-smoke: curl is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velqora-smoke.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "run-smoke: $*" >&2
  for f in out err data/logs/velqora.log; do
    if [ -f "$work/$f" ]; then echo "--- $f" >&2; tail -n 40 "$work/$f" >&2; fi
  done
  exit 1
}
. "$(dirname "$0")/launch-page.sh"

# Only this run's folders: nothing of the user's own data folder or machine is read or written.
env -u VELQORA_SIM_MACHINE -u DISPLAY -u WAYLAND_DISPLAY \
  VELQORA_BROWSER=none VELQORA_DATA_DIR="$work/data" VELQORA_SIM_DIR="$work/sim" \
  XDG_DATA_HOME="$work/xdg" LOCALAPPDATA="$work/local" \
  "$program" >"$work/out" 2>"$work/err" </dev/null &
pid=$!

wait_launch_address "$work/out" "$pid" 300
echo "run-smoke: launch address printed; fetching the page"
fetch_page "$address" 10
echo "run-smoke: page arrived ($(wc -c <"$page") bytes); stopping with SIGTERM"

kill -TERM "$pid"
code=""
for _ in $(seq 1 200); do
  if ! kill -0 "$pid" 2>/dev/null; then
    code=0
    wait "$pid" || code=$?
    break
  fi
  sleep 0.1
done
[ -n "$code" ] || fail "the program did not end within 20 s of SIGTERM"
pid=""
[ "$code" = 0 ] || fail "the program ended with exit code $code"
grep -q 'A interface principal terminou\.' "$work/data/logs/velqora.log" 2>/dev/null ||
  fail "the log has no shutdown line"
echo "run-smoke: ended with exit code 0 and the shutdown line in its log"
