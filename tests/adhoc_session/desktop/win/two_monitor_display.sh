#!/usr/bin/env bash
# Runs one command on a display of its own with two monitors: Xorg with the dummy video
# driver and two RandR outputs, the primary 1920x1080 and a second 1280x1024 to its LEFT,
# so Windows coordinates give the second monitor a negative origin (-1280, 0). Xvfb shows
# Wine only one monitor; Wine reads RandR 1.4 outputs and CRTCs, which this display has.
# Usage: two_monitor_display.sh WORKDIR [--wine PREFIX] -- command [args...]
# With --wine, a wineserver of PREFIX (created by scripts/wine-prefix if needed) is kept up
# for the command on this display and stopped after it. Exit 77 when Xorg, xrandr or the
# dummy driver is missing or the server does not start (the test is then skipped).
set -uo pipefail
here="$(cd "$(dirname "$0")/../../../.." && pwd)"
work="$(realpath -m "$1")"; shift
prefix=""
if [ "${1:-}" = "--wine" ]; then prefix="$(realpath -m "$2")"; shift 2; fi
[ "${1:-}" = "--" ] && shift
command -v Xorg >/dev/null && command -v xrandr >/dev/null || { echo "Xorg or xrandr missing"; exit 77; }
ls /usr/lib/xorg/modules/drivers/dummy_drv.so >/dev/null 2>&1 || { echo "xserver-xorg-video-dummy missing"; exit 77; }
mkdir -p "$work"
cat > "$work/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x1024" 108.00 1280 1328 1440 1688 1024 1025 1028 1066 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1080
  EndSubSection
EndSection
CONF
rm -f "$work/display"
Xorg -config "$work/xorg.conf" -noreset -nolisten tcp -novtswitch -sharevts -keeptty \
  -logfile "$work/xorg.log" -displayfd 3 \
  3>"$work/display" </dev/null >/dev/null 2>&1 &
xorg=$!
cleanup() {
  [ -n "$prefix" ] && WINEPREFIX="$prefix" wineserver -k 2>/dev/null
  kill "$xorg" 2>/dev/null; wait "$xorg" 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; kill -0 "$xorg" 2>/dev/null || break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xorg did not start (see $work/xorg.log)"; exit 77; }
export DISPLAY=":$(head -1 "$work/display")"
xrandr --addmode DUMMY1 1280x1024 &&
  xrandr --output DUMMY0 --mode 1920x1080 --pos 1280x0 --primary --output DUMMY1 --mode 1280x1024 --pos 0x0 ||
  { echo "xrandr could not set up two outputs"; exit 77; }
echo "== two-monitor display $DISPLAY: $(xrandr --listmonitors | tr '\n' ' ')"
if [ -n "$prefix" ]; then
  export WINEPREFIX="$prefix" WINEDEBUG=-all
  bash "$here/scripts/wine-prefix" "$prefix" >/dev/null || exit 1
  # Started with DISPLAY set and no inherited pipes (as scripts/test does), so Wine sees
  # this display's monitors and ctest's output pipe is not held open.
  wineserver -k 2>/dev/null; wineserver -p </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
fi
"$@"
