#!/usr/bin/env bash
# A Wine prefix whose screens report another DPI, for the scaled screenshot checks.
# Usage: wine_dpi_prefix.sh setup DIR DPI | cleanup DIR
# The wineserver it leaves up has no inherited pipes, so ctest does not wait on it.
set -euo pipefail
mode="$1"; prefix="$(realpath -m "$2")"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64; [ -x "$wine" ] || wine=wine
here="$(cd "$(dirname "$0")/../../../.." && pwd)"  # the repository: tests/adhoc/toolkit/win32/../../../..
case "$mode" in
  setup)
    dpi="$3"
    bash "$here/scripts/wine-prefix" "$prefix" </dev/null >/dev/null 2>&1
    if [ ! -f "$prefix/.dpi-$dpi" ]; then
      "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f </dev/null >/dev/null 2>&1
      wineserver -w
      touch "$prefix/.dpi-$dpi"
    fi
    wineserver -p </dev/null >/dev/null 2>&1
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  cleanup)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
