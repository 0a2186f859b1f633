#!/usr/bin/env bash
# Measures change-to-viewer latency, frame rate and bandwidth of the client over the
# devstack relay at several uplink rates, on a private Xvfb showing a busy desktop.
# Prints one line per rate; nothing fails on a number.
#
# bench/latency/latency.sh [--windows] [--client PATH] [--build-root DIR] [--mtu N] [--rcvbuf N]
#                          [--prefix WINEPREFIX] [--fixture PNG | --light]
#                          [--dead-relay] [-- latency.js (or deadrelay.js) options]
#   default client: BUILD_ROOT/linux/quorvel-adhoc, or the .exe with --windows
#   (run under Wine in BUILD_ROOT/windows/wineprefix). BUILD_ROOT defaults to build/t.
# As root it runs in a network namespace of its own (loopback only, MTU 1500 like a real
# network unless --mtu says otherwise, receive buffers of at most --rcvbuf bytes (64 KiB)
# so the throttled relay's socket holds about what a line's buffer would), so the
# devstack's fixed port is private; otherwise it shares the machine's and holds
# /tmp/quorvel-devstack-8443.lock.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
if [ -z "${QUORVEL_LATENCY_NS:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  exec unshare -n env QUORVEL_LATENCY_NS=1 bash "$0" "$@"
fi
root="$here/build/t"; windows=0; client=""; extra=(); mtu=1500; rcvbuf=65536; script=latency.js; prefix=""; fixture_arg=""
while (($#)); do
  case "$1" in
    --mtu) shift; mtu="$1" ;;
    --rcvbuf) shift; rcvbuf="$1" ;;
    --dead-relay) script=deadrelay.js ;;  # time to notice a dead relay instead
    --prefix) shift; prefix="$(realpath -m "$1")" ;;  # Wine prefix (default BUILD_ROOT/windows/wineprefix)
    --fixture) shift; fixture_arg="$(realpath -m "$1")" ;;  # another desktop picture (PNG)
    --light) fixture_arg=light ;;  # a plain desktop (gradient, one window): ~15 KiB frames, resent every 1 s
    --windows) windows=1 ;;
    --client) shift; client="$1" ;;
    --build-root) shift; root="$(realpath -m "$1")" ;;
    --) shift; extra=("$@"); break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$client" ]; then
  if ((windows)); then client="$root/windows/quorvel-adhoc.exe"; else client="$root/linux/quorvel-adhoc"; fi
fi
fixture="$here/../shared/fixtures/desktop-1920x1080.png"
[ -f "$fixture" ] || fixture=/work/shared/fixtures/desktop-1920x1080.png
work="$(mktemp -d)"
if [ "$fixture_arg" = light ]; then
  fixture="$work/light.png"
  convert -size 1920x1080 gradient:'#3a6ea5-#1e3c5a' -fill '#f0f0f0' -draw 'rectangle 200,150 900,700' \
    -fill '#333333' -draw 'rectangle 200,150 900,180' "$fixture"
elif [ -n "$fixture_arg" ]; then
  fixture="$fixture_arg"
fi
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  ((windows)) && WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
lock=(flock /tmp/quorvel-devstack-8443.lock)
if [ -n "${QUORVEL_LATENCY_NS:-}" ]; then
  ip link set lo up
  ip link set lo mtu "$mtu"
  sysctl -qw net.ipv4.tcp_rmem="4096 $rcvbuf $rcvbuf"
  lock=()
fi
cc -O2 -o "$work/probe" "$here/bench/latency/probe_x11.c" -lX11
cc -O2 -o "$work/probe_root" "$here/bench/latency/probe_root_x11.c" -lX11

Xvfb -displayfd 3 -screen 0 1920x1080x24 -noreset -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
# The busy desktop as the root window's background: frames weigh what real ones do.
# (display exits with 1 after setting the background of a display without a window manager)
display -window root "$fixture" || true

label=linux
export QUORVEL_LATENCY_FIXTURE="$fixture"
if ((windows)); then
  label=windows
  export WINEPREFIX="${prefix:-$root/windows/wineprefix}" WINEDEBUG=-all
  bash "$here/scripts/wine-prefix" "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
  extra=(--windows --wineprefix "$WINEPREFIX" "${extra[@]}")
fi
if [ "$script" = deadrelay.js ]; then
  [ -n "${QUORVEL_LATENCY_NS:-}" ] || { echo "--dead-relay needs a network namespace of its own (run as root)" >&2; exit 2; }
  node "$here/bench/latency/deadrelay.js" --client "$client" "${extra[@]}"
else
  "${lock[@]}" node "$here/bench/latency/latency.js" --client "$client" --probe "$work/probe" --root-probe "$work/probe_root" --label "$label" "${extra[@]}"
fi
