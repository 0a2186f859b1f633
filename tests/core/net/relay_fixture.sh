#!/bin/sh
# Starts (or stops) two devstack relays for the relay adapter tests: one over TLS with the
# development CA, one plain; and four devstack proxies in front of them: open, with Basic
# credentials (user "relay user", password "pa:ss word"), refusing with 403, and silent.
# Each writes its port to DIR/{name}.port and its event lines to DIR/{name}.log.
# Usage: relay_fixture.sh start|stop DIR
set -eu
cmd="$1"; dir="$2"
here="$(cd "$(dirname "$0")" && pwd)"
relay="$here/../../../tools/devstack/relay.js"
proxy="$here/../../../tools/devstack/proxy.js"
proxies="proxy-open proxy-auth proxy-refuse proxy-silent"
proxy_args() {
  case "$1" in
    proxy-open) ;;
    proxy-auth) printf '%s\n' --auth "relay user:pa:ss word" ;;
    proxy-refuse) printf '%s\n' --refuse 403 ;;
    proxy-silent) printf '%s\n' --silent ;;
  esac
}
case "$cmd" in
  start)
    mkdir -p "$dir"
    for kind in tls plain; do
      rm -f "$dir/$kind.port"
      flag="--tls"; [ "$kind" = plain ] && flag="--no-tls"
      # No inherited pipes: ctest must not wait on the relay's output. It also ends by
      # itself should nobody stop it.
      node "$relay" $flag --port 0 --port-file "$dir/$kind.port" --config "$here/relay_sessions.json" \
        --exit-after 900 </dev/null >"$dir/$kind.log" 2>&1 &
      echo $! >"$dir/$kind.pid"
    done
    for kind in $proxies; do
      rm -f "$dir/$kind.port"
      # One argument per line, so the credentials' spaces survive.
      ( IFS='
'
        exec node "$proxy" --port 0 --port-file "$dir/$kind.port" --exit-after 900 $(proxy_args "$kind") \
          </dev/null >"$dir/$kind.log" 2>&1 ) &
      echo $! >"$dir/$kind.pid"
    done
    for _ in $(seq 600); do
      ready=1
      for kind in tls plain $proxies; do [ -s "$dir/$kind.port" ] || ready=0; done
      # The tests read the TLS relay's CA from its "listening" line, which may come just
      # after its port file.
      grep -q '"listening"' "$dir/tls.log" 2>/dev/null || ready=0
      [ "$ready" = 1 ] && exit 0
      sleep 0.05
    done
    echo "relay did not start:" >&2; cat "$dir"/*.log >&2; exit 1 ;;
  stop)
    for kind in tls plain $proxies; do
      [ -f "$dir/$kind.pid" ] && kill "$(cat "$dir/$kind.pid")" 2>/dev/null || true
      rm -f "$dir/$kind.pid"
    done ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
