#!/usr/bin/env bash
# Makes the installers the update tests download, in OUT:
#   signed.exe     signed by a code-signing certificate of the test authority (ca.crt)
#   unsigned.exe   the same program without a signature
#   tampered.exe   signed.exe with one byte of its code changed afterwards
#   untrusted.exe  signed by an authority outside ca.crt
# Each is a small Windows program padded past the installer minimum of 100000 bytes.
set -euo pipefail
out=$1
cd "$out"
cat > ext.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
authority() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Dictella test $1" \
    -config ext.cnf -extensions authority -keyout "$1.key" -out "$1.crt" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Dictella test signer of $1" -config ext.cnf \
    -keyout "$1-signer.key" -out "$1-signer.csr" 2>/dev/null
  openssl x509 -req -in "$1-signer.csr" -CA "$1.crt" -CAkey "$1.key" -CAcreateserial -days 2 \
    -extfile ext.cnf -extensions signer -out "$1-signer.crt" 2>/dev/null
}
authority ca
authority stranger
printf 'static const volatile char pad[150000] = {1};\nint main(void) { return pad[0] - 1; }\n' > main.c
x86_64-w64-mingw32-gcc -Os -s -o unsigned.exe main.c
osslsigncode sign -certs ca-signer.crt -key ca-signer.key -in unsigned.exe -out signed.exe >/dev/null
osslsigncode sign -certs stranger-signer.crt -key stranger-signer.key -in unsigned.exe \
  -out untrusted.exe >/dev/null
cp signed.exe tampered.exe
printf '\x5a' | dd of=tampered.exe bs=1 seek=1024 conv=notrunc status=none
