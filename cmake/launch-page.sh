# Shared by the smoke runs: waits for the launch address a started Velqora prints and fetches its
# page through it. Sourced; the caller defines fail() and $work.

# wait_launch_address OUT PID TRIES: the address from OUT (CR LF or LF lines), polled every 0.1 s.
wait_launch_address() {
  local out=$1 pid=$2 tries=$3 found=""
  for _ in $(seq 1 "$tries"); do
    found=$(tr -d '\r' <"$out" | sed -n 's#^Velqora: \(http://127\.0\.0\.1:[0-9]\{1,5\}/[^[:space:]]*\)$#\1#p' | head -n 1)
    [ -n "$found" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended before printing its launch address"
    sleep 0.1
  done
  [ -n "$found" ] || fail "no launch address within $((tries / 10)) s"
  address=$found
}

# fetch_page ADDRESS MAX_TIME: follows the launch exchange (one redirect, to loopback only) and sets
# $page to the file holding the HTML page.
fetch_page() {
  local answer status redirect
  fetch() {  # fetch URL BODY_FILE -> prints "<status> <redirect>"
    curl -sS --max-time "$max_time" --noproxy '*' -c "$work/cookies" -b "$work/cookies" -o "$2" \
      -w '%{http_code} %{redirect_url}' "$1"
  }
  local max_time=$2
  answer=$(fetch "$1" "$work/launch.html") || fail "the launch address did not answer"
  read -r status redirect <<<"$answer"
  case "$status" in
    200) page="$work/launch.html" ;;
    302|303)
      case "$redirect" in http://127.0.0.1:*) ;; *) fail "the launch address sent the browser elsewhere: $redirect" ;; esac
      answer=$(fetch "$redirect" "$work/page.html") || fail "the page did not answer"
      read -r status _ <<<"$answer"
      [ "$status" = 200 ] || fail "the page answered $status"
      page="$work/page.html" ;;
    *) fail "the launch address answered $status" ;;
  esac
  grep -qi '<html' "$page" || fail "no HTML page arrived"
}
