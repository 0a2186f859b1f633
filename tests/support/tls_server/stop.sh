#!/usr/bin/env bash
# Ends the TLS test servers started by start.sh DIR.
dir="$(realpath -m "${1:?usage: stop.sh DIR}")"
[ -f "$dir/server.pid" ] && kill "$(cat "$dir/server.pid")" 2>/dev/null
rm -f "$dir/server.pid"
exit 0
