#!/bin/sh
# Records the first bytes that real TLS clients send (their ClientHello for name.test) into the
# binary fixtures of the sniffing tests: openssl_hello.bin and curl_hello.bin. Run it from this
# folder when the fixtures should be made again.
set -eu
capture() {
  out=$1
  shift
  /usr/bin/python3 - "$out" <<'PY' &
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 48443))
s.listen(1)
c, _ = s.accept()
data = b""
c.settimeout(2)
try:
    while len(data) < 16384:
        b = c.recv(16384)
        if not b:
            break
        data += b
        if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
            break
except socket.timeout:
    pass
open(sys.argv[1], "wb").write(data)
PY
  pid=$!
  sleep 0.5
  "$@" >/dev/null 2>&1 || true
  wait $pid
}
capture openssl_hello.bin sh -c 'openssl s_client -connect 127.0.0.1:48443 -servername name.test </dev/null'
capture curl_hello.bin curl -sk --max-time 3 --resolve name.test:48443:127.0.0.1 https://name.test:48443/
ls -l openssl_hello.bin curl_hello.bin
