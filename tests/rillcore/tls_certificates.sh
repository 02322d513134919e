#!/usr/bin/env bash
# Makes the certificates of the TLS tests in DIR (once; an existing set is kept):
#   ca.pem                 the test CA (also ca.der)
#   localhost.{pem,key}    server certificate for localhost and 127.0.0.1, from the CA
#   other.{pem,key}        server certificate for other.example, from the CA
#   expired.{pem,key}      server certificate for localhost that expired in 2020, from the CA
#   rogue-ca.pem           a second CA, trusted by nobody
#   untrusted.{pem,key}    server certificate for localhost, from the rogue CA
#   client.{pem,key,pfx}   client certificate from the CA (PFX password "test"), client.sha1
#                          its thumbprint as 40 hex digits
# Usage: tls_certificates.sh DIR
set -euo pipefail
dir="$1"
[ -s "$dir/client.sha1" ] && exit 0
mkdir -p "$dir"
cd "$dir"

new_ca() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# issue name ca subject extensions [openssl ca dates...]
issue() {
  local name="$1" ca="$2" subject="$3" extensions="$4"
  shift 4
  openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject" 2>/dev/null
  printf '%s\n' "$extensions" >"$name.ext"
  if [ $# -eq 0 ]; then
    openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days 825 \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  else
    # Dates in the past need the ca command, which takes them explicitly.
    mkdir -p ca-db
    : >ca-db/index.txt
    [ -f ca-db/serial ] || echo 1000 >ca-db/serial
    cat >ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
CNF
    openssl ca -batch -config ca-db/ca.cnf -cert "$ca.pem" -keyfile "$ca.key" -in "$name.csr" \
      -extfile "$name.ext" -out "$name.pem" -notext "$@" 2>/dev/null
  fi
  rm -f "$name.csr" "$name.ext"
}

server_ext() {
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s' "$1"
}

new_ca ca "/CN=Jotrelay Test CA"
openssl x509 -in ca.pem -outform DER -out ca.der
issue localhost ca "/CN=localhost" "$(server_ext DNS:localhost,IP:127.0.0.1)"
issue other ca "/CN=other.example" "$(server_ext DNS:other.example)"
issue expired ca "/CN=localhost" "$(server_ext DNS:localhost,IP:127.0.0.1)" \
  -startdate 20190101000000Z -enddate 20200101000000Z
new_ca rogue-ca "/CN=Rogue Test CA"
issue untrusted rogue-ca "/CN=localhost" "$(server_ext DNS:localhost,IP:127.0.0.1)"
issue client ca "/CN=jotrelay test client" \
  "$(printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth')"
openssl pkcs12 -export -in client.pem -inkey client.key -out client.pfx -passout pass:test \
  -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1
openssl x509 -in client.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' >client.sha1
