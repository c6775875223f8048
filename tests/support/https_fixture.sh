#!/usr/bin/env bash
# Set-up and clean-up of the loopback HTTPS server the download tests use.
#   https_fixture.sh start FOLDER ROOT_STORE_PROGRAM
#   https_fixture.sh stop  FOLDER ROOT_STORE_PROGRAM
# start makes a test CA and a server certificate naming localhost (and a
# second pair from a CA nobody trusts), adds the test CA to the Wine prefix's
# Root store and starts the server; stop ends the server and takes the CA out
# again. Keys are made here, in the build folder, never committed.
set -euo pipefail

action=$1
folder=$2
root_store=$3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
wine_cmd=${OSTREL_WINE:-wine}

make_pair() { # prefix (ca files: PREFIXca.*, server files: PREFIXserver.*)
  local p=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ostrel test CA $p$$" \
    -keyout "$folder/${p}ca.key" -out "$folder/${p}ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$folder/${p}server.key" -out "$folder/${p}server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' \
    >"$folder/${p}server.ext"
  openssl x509 -req -in "$folder/${p}server.csr" -CA "$folder/${p}ca.pem" -CAkey "$folder/${p}ca.key" \
    -CAcreateserial -days 2 -sha256 -extfile "$folder/${p}server.ext" -out "$folder/${p}server.pem" 2>/dev/null
}

stop_server() {
  [ -f "$folder/server.pid" ] || return 0
  local pid
  pid=$(cat "$folder/server.pid")
  rm -f "$folder/server.pid"
  # Only our own server: the pid file names the process this script started.
  if kill -0 "$pid" 2>/dev/null && grep -q https_server.py "/proc/$pid/cmdline" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
}

case $action in
start)
  stop_server
  [ -f "$folder/ca.der" ] && "$wine_cmd" "$root_store" remove "$(winepath -w "$folder/ca.der")" >/dev/null 2>&1 || true
  rm -rf "$folder"
  mkdir -p "$folder/files"
  make_pair ""
  make_pair untrusted_
  openssl x509 -in "$folder/ca.pem" -outform DER -out "$folder/ca.der"
  "$wine_cmd" "$root_store" add "$(winepath -w "$folder/ca.der")"
  setsid python3 "$here/https_server.py" "$folder" --lifetime 900 </dev/null >"$folder/server.out" 2>&1 &
  echo $! >"$folder/server.pid"
  for _ in $(seq 1 300); do
    [ -s "$folder/port" ] && [ -s "$folder/untrusted_port" ] && break
    kill -0 "$(cat "$folder/server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -s "$folder/port" ] || ! [ -s "$folder/untrusted_port" ]; then
    echo "https fixture: the server did not start" >&2
    cat "$folder/server.out" >&2 || true
    exit 1
  fi
  echo "https fixture: serving on 127.0.0.1:$(cat "$folder/port") (untrusted: $(cat "$folder/untrusted_port"))"
  ;;
stop)
  stop_server
  if [ -f "$folder/ca.der" ]; then
    "$wine_cmd" "$root_store" remove "$(winepath -w "$folder/ca.der")"
  fi
  ;;
*)
  echo "usage: https_fixture.sh start|stop FOLDER ROOT_STORE_PROGRAM" >&2
  exit 2
  ;;
esac
