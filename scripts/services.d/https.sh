#!/usr/bin/env bash
# Loopback HTTPS stand-in for the company server (the account client's tests).
#   https.sh start STATE_DIR   makes a throwaway CA and certificates in
#                              STATE_DIR, starts the server, writes
#                              STATE_DIR/https.pid and prints KEY=VALUE lines
#   https.sh stop STATE_DIR    stops the server by its process id
set -euo pipefail
cmd=${1:?usage: https.sh start|stop STATE_DIR}
state=${2:?usage: https.sh start|stop STATE_DIR}
here=$(cd "$(dirname "$0")" && pwd)

case "$cmd" in
start)
  mkdir -p "$state"
  cd "$state"
  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
  key ca.key
  openssl req -x509 -new -key ca.key -out ca.pem -days 3 -subj "/CN=Kivoro Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  leaf() {  # name, subjectAltName[, days: negative for one that ended that long ago]
    key "$1.key"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$2" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days "${3:-3}" -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  }
  leaf server "IP:127.0.0.1,DNS:localhost"
  leaf wronghost "DNS:wrong.invalid"
  leaf expired "IP:127.0.0.1,DNS:localhost" -1
  # Valid only from 2099 on: "openssl ca" is the tool that sets a start date.
  key notyet.key
  openssl req -new -key notyet.key -out notyet.csr -subj "/CN=notyet" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >notyet.ext
  mkdir -p ca.db && : >ca.db/index.txt && echo 1000 >ca.db/serial
  printf '[ca]\ndefault_ca=d\n[d]\ndatabase=ca.db/index.txt\nserial=ca.db/serial\nnew_certs_dir=ca.db\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' >ca.cnf
  openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in notyet.csr -out notyet.pem \
    -startdate 20990101000000Z -enddate 20990201000000Z -extfile notyet.ext 2>/dev/null
  key untrusted.key
  openssl req -x509 -new -key untrusted.key -out untrusted.pem -days 3 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null
  rm -f https.env
  # KIVORO_HTTPS_WATCH_PID: a test program that starts the server itself
  # names its own process, so the server ends with it whatever happens.
  nohup /usr/bin/python3 "$here/https_server.py" --state "$state" --watch-pid "${KIVORO_HTTPS_WATCH_PID:-0}" \
    >https.log 2>&1 </dev/null &
  echo $! >https.pid
  for _ in $(seq 1 200); do
    [ -s https.env ] && break
    if ! kill -0 "$(cat https.pid)" 2>/dev/null; then
      echo "https.sh: the test server did not start:" >&2
      cat https.log >&2
      exit 1
    fi
    sleep 0.05
  done
  [ -s https.env ] || { echo "https.sh: the test server did not become ready" >&2; exit 1; }
  cat https.env
  echo "KIVORO_TEST_HTTPS_EXPIRED_ON=$(date -u -d "$(openssl x509 -in expired.pem -noout -enddate | cut -d= -f2)" +%F)"
  ;;
stop)
  if [ -f "$state/https.pid" ]; then
    pid=$(cat "$state/https.pid")
    kill "$pid" 2>/dev/null || true
    rm -f "$state/https.pid"
  fi
  ;;
*)
  echo "usage: https.sh start|stop STATE_DIR" >&2
  exit 2
  ;;
esac
