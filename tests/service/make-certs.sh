#!/usr/bin/env bash
# Makes a throw-away test CA and a server certificate for 127.0.0.1 in DIR:
#   ca.key ca.pem ca.der      the CA (ca.der goes into the Wine prefix's store)
#   server.key server.pem     the HTTPS port's key and certificate
# Nothing is installed anywhere; the machine's own trust store stays as it is.
# Wine ignores IP entries in subjectAltName, so 127.0.0.1 is a DNS entry too.
# Usage: make-certs.sh DIR   (keeps an existing, complete set)
set -euo pipefail
dir="${1:?usage: make-certs.sh DIR}"
mkdir -p "$dir"
cd "$dir"
[ -s ca.der ] && [ -s server.pem ] && [ -s server.key ] && exit 0

cat >server.cnf <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

openssl req -x509 -new -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -subj "/O=Orvanta Test Bench/CN=Orvanta Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -sha256 -subj "/O=Orvanta Test Bench/CN=127.0.0.1" \
    -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -sha256 -days 825 \
    -extfile server.cnf -out server.pem 2>/dev/null
openssl x509 -in ca.pem -outform DER -out ca.der
rm -f server.csr server.cnf ca.srl
