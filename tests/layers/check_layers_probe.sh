#!/usr/bin/env bash
# Each rule of scripts/check-layers refuses its upward include: a copy of src/ gets one
# planted line at a time, and the check must fail naming that rule (and pass on the copy
# as it is).
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fails=0
fresh() { rm -rf "$work/src"; cp -r "$here/src" "$work/src"; }
fresh
if ! out="$(bash "$here/scripts/check-layers" "$work")"; then
  echo "FAIL: the unchanged tree is refused:"; echo "$out"; exit 1
fi
# file | planted line | what the refusal must say
while IFS='|' read -r file line why; do
  [ -z "$file" ] && continue
  fresh
  mkdir -p "$(dirname "$work/$file")"
  printf '%s\n' "$line" >>"$work/$file"
  out="$(bash "$here/scripts/check-layers" "$work")"; rc=$?
  if ((rc != 1)) || ! grep -qF "$why" <<<"$out"; then
    echo "FAIL: $file with '$line' passed the check (rc $rc):"; echo "$out"; fails=$((fails + 1))
  else
    echo "ok: $file with '$line' is refused ($why)"
  fi
done <<'CASES'
src/core/image/image.cpp|#include "adhoc_session/session/adhoc_session.hpp"|includes a higher layer
src/adhoc_session/session/key_map.cpp|#include "adhoc/toolkit/window.hpp"|includes the program
src/adhoc_session/desktop/input_keys.cpp|#include "adhoc_session/frames/frame_pipeline.hpp"|includes a higher layer (frames or session)
src/adhoc_session/desktop/x11/clipboard_x11.cpp|#include "adhoc_session/session/monitors.hpp"|includes a higher layer (frames or session)
src/adhoc_session/frames/frame_text.cpp|#include "adhoc_session/session/session_constants.hpp"|includes a higher layer (session)
src/adhoc/toolkit/layout.cpp|#include "adhoc/portal/portal_api.hpp"|includes the portal or the app
src/adhoc/toolkit/win32/window_win32.cpp|#include "adhoc/adhoc_app.hpp"|includes the portal or the app
src/adhoc/portal/portal_api.cpp|#include "adhoc/toolkit/widgets.hpp"|includes the toolkit or the app
src/adhoc_session/session/pointer_map.cpp|#include <windows.h>|platform header outside a platform folder or file
src/adhoc_session/frames/frame_overlay.cpp|#include <X11/Xlib.h>|platform header outside a platform folder or file
src/adhoc/adhoc_app.cpp|#include <FL/Fl.H>|platform header outside a platform folder or file
src/adhoc_session/session/adhoc_session.cpp|#include "quorvel/settings.hpp"|reads the build settings
src/core/text/trim.cpp|thread_local std::string scratch;|thread_local object with a destructor
CASES
exit $((fails > 0))
