#!/usr/bin/env bash
# Test set-up of the extension update: two code-signing certificates made now
# (never kept in the repository) that share one subject name, and signed and
# unsigned copies of the update probe's two builds and of a probe that names
# no download location.
# Usage: make_signed_extensions.sh INSTALLED.dll NEXT.dll NO_LOCATION.dll OUT_FOLDER
set -euo pipefail
installed=$1
next=$2
no_location=$3
out=$4
rm -rf "$out"
mkdir -p "$out"
cd "$out"

for who in first second; do
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
    -subj "/CN=Ostrel Test Publisher/O=Ostrel Tests" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$who.key" -out "$who.crt" 2>/dev/null
done
if cmp -s first.crt second.crt; then echo "make_signed_extensions: the certificates should differ" >&2; exit 1; fi

sign() { # certificate, input, output
  osslsigncode sign -certs "$1.crt" -key "$1.key" -h sha256 -n "update probe" -in "$2" -out "$3" >/dev/null
}
sign first "$installed" installed_first.dll
cp "$installed" installed_unsigned.dll
sign first "$next" next_first.dll
sign second "$next" next_second.dll
cp "$next" next_unsigned.dll
sign first "$no_location" no_location_first.dll
rm -f first.key second.key
echo "signed extensions made in $out"
