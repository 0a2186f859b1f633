#!/usr/bin/env bash
# Runs crash_probe once per fault and checks what a support call gets back: one log line
# naming the fault at <exe>+0x<offset>, on Windows a minidump beside the log, and an address
# that addr2line, given only the symbols split off as scripts/release keeps them, resolves
# to the probe's function and the very line marked "fault:".
# Usage: crash_test.sh PROBE SOURCE windows|linux [EMULATOR]
set -uo pipefail
probe="$1" source="$2" platform="$3" emulator="${4:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
if [ "$platform" = windows ]; then
  tools=x86_64-w64-mingw32-
  exe_name=crash_probe.exe
  # name | expected fault text. No stack overflow: Wine 8 runs out of stack dispatching it and
  # the process hangs before any filter is called (docs/wine-findings.md); real Windows only.
  cases=("null-write|access violation" "thread-null-write|access violation" "divide|integer division by zero")
else
  tools=
  exe_name=crash_probe
  cases=("null-write|segmentation fault (SIGSEGV)" "thread-null-write|segmentation fault (SIGSEGV)"
         "divide|integer division by zero (SIGFPE)"
         "stack-overflow|segmentation fault (SIGSEGV)" "abort|abort (SIGABRT)")
  # ThreadSanitizer handles the overflow's SIGSEGV on the exhausted stack and dies first.
  [ "$platform" = linux-tsan ] && cases=("${cases[@]:0:3}" "${cases[@]:4}")
fi
# The symbols kept apart and the probe stripped, as scripts/release does with the program.
cp "$probe" "$work/$exe_name"
"${tools}objcopy" --only-keep-debug "$work/$exe_name" "$work/$exe_name.debug"
"${tools}strip" --strip-all "$work/$exe_name"
"${tools}objcopy" --add-gnu-debuglink="$work/$exe_name.debug" "$work/$exe_name"

for c in "${cases[@]}"; do
  how="${c%%|*}" what="${c#*|}"
  dir="$work/$how"; mkdir -p "$dir"
  log="$dir/quorvel.log"
  echo "2026-01-01 00:00:00 [INFO] probe: an earlier line" >"$log"
  if [ "$platform" = windows ]; then
    arg="Z:${log//\//\\}"
  else
    arg="$log"
  fi
  ( cd "$dir" && exec $emulator "$work/$exe_name" "$arg" "$how" ) >"$dir/out" 2>&1 </dev/null
  rc=$?
  if ((rc == 0)); then echo "FAIL $how: the probe exited 0"; fail=1; continue; fi
  line="$(grep -a 'Crash:' "$log")"
  if [ "$(grep -ac 'Crash:' "$log")" != 1 ] || [ "$(head -1 "$log")" != "2026-01-01 00:00:00 [INFO] probe: an earlier line" ]; then
    echo "FAIL $how: expected the earlier line and one crash line, log:"; cat "$log"; fail=1; continue
  fi
  re_head='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[CRITICAL\] probe: Crash: '
  if [ "$platform" = windows ]; then
    re="${re_head}${what} at ${exe_name//./\\.}\\+0x[0-9a-f]+ \\((0x[0-9a-f]+)\\) — dump (.*)\$"
  else
    # abort() raises inside the C library: an address outside the program, said as such.
    at="${exe_name}\\+(0x[0-9a-f]+)"
    [ "$how" = abort ] && at="(0x[0-9a-f]+)"
    re="${re_head}${what//[()]/\\&} at ${at}\$"
  fi
  line="${line%$'\r'}"
  if ! [[ "$line" =~ $re ]]; then
    echo "FAIL $how: crash line does not match"; echo "  got:  $line"; echo "  want: $re"; fail=1; continue
  fi
  address="${BASH_REMATCH[1]}"
  if [ "$platform" = windows ]; then
    dump="${BASH_REMATCH[2]}"
    unix_dump="${dump#Z:}"; unix_dump="${unix_dump//\\//}"
    if [ "$(dirname "$unix_dump")" != "$dir" ] || [ "$(head -c 4 "$unix_dump" 2>/dev/null)" != MDMP ]; then
      echo "FAIL $how: no minidump beside the log at $dump"; ls -l "$dir"; fail=1; continue
    fi
  fi
  if [ "$how" = abort ]; then
    echo "ok   $how: $line"; continue  # abort() is inside the C library: no line of ours
  fi
  mapfile -t resolved < <("${tools}addr2line" -f -C -e "$work/$exe_name.debug" "$address")
  case "$how" in
    null-write | thread-null-write) want_function=null_write ;;
    divide) want_function=divide ;;
    stack-overflow) want_function=recurse ;;
  esac
  # The overflow faults on whichever push or store first meets the guard page: its function
  # is certain, its line is not.
  want_line=""
  [ "$how" != stack-overflow ] && want_line=":$(grep -n "// fault: ${how#thread-}\$" "$source" | cut -d: -f1)"
  if [[ "${resolved[0]:-}" != *"$want_function"* ]] || [[ "${resolved[1]:-}" != *"crash_probe.cpp$want_line"* ]]; then
    echo "FAIL $how: addr2line $address gave '${resolved[*]:-}', want $want_function at crash_probe.cpp$want_line"
    fail=1; continue
  fi
  echo "ok   $how: $line -> ${resolved[0]} ${resolved[1]}"
done
exit $fail
