#!/usr/bin/env bash
# Starts the TLS test servers for the HTTP client tests (a ctest fixture).
# Usage: start.sh DIR — makes a throw-away CA and certificates in DIR, starts server.js in
# the background and waits until DIR/ports.json names its ports. stop.sh DIR ends it.
set -euo pipefail
dir="$(realpath -m "${1:?usage: start.sh DIR}")"
here="$(cd "$(dirname "$0")" && pwd)"
if [ -f "$dir/server.pid" ]; then kill "$(cat "$dir/server.pid")" 2>/dev/null || true; fi
rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"

ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=Quorvel Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout ca.key -out ca.crt
# A second CA that signs nothing the servers use.
ossl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=Quorvel Unrelated Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout unrelated-ca.key -out unrelated-ca.crt
cat unrelated-ca.crt ca.crt > both-cas.crt
leaf() {  # name san
  ossl req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr"
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  ossl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 -extfile "$1.ext" -out "$1.crt"
}
leaf localhost localhost
leaf otherhost not-this-host.example

# No inherited pipes: ctest must not wait for the server's output to close.
setsid node "$here/server.js" "$dir" </dev/null >"$dir/server.log" 2>&1 &
echo $! > "$dir/server.pid"
for _ in $(seq 300); do
  [ -s "$dir/ports.json" ] && exit 0
  kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
  sleep 0.1
done
echo "TLS test server did not start:"; cat "$dir/server.log"; exit 1
