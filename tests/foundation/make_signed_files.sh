#!/usr/bin/env bash
# Test set-up of the signature checks: two code-signing certificates made now
# (never kept in the repository) that share one subject name, and copies of a
# module signed with each, one left unsigned and one changed after signing.
# With ADDON.dll, the add-on module too: an installed build, a newer build
# of the same publisher, one of the other publisher and an unsigned copy.
# Usage: make_signed_files.sh MODULE.dll OUT_FOLDER [ADDON.dll]
set -euo pipefail
module=$1
out=$2
addon=${3:-}
[ -z "$addon" ] || addon=$(realpath "$addon")
rm -rf "$out"
mkdir -p "$out"
cd "$out"
differ() { # file, file
  if cmp -s "$1" "$2"; then echo "make_signed_files: $1 and $2 should differ" >&2; exit 1; fi
}

for who in first second; do
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 \
    -subj "/CN=Ostrel Test Publisher/O=Ostrel Tests" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$who.key" -out "$who.crt" 2>/dev/null
done
# The same subject, yet two certificates: the check must tell them apart.
[ "$(openssl x509 -in first.crt -noout -subject)" = "$(openssl x509 -in second.crt -noout -subject)" ]
differ first.crt second.crt

sign() { # certificate, input, output, description
  osslsigncode sign -certs "$1.crt" -key "$1.key" -h sha256 -n "$4" -in "$2" -out "$3" >/dev/null
}
cp "$module" unsigned.dll
sign first "$module" installed_first.dll "signature sample"
# The update's signature differs from the installed file's, its signer does not.
sign first "$module" update_first.dll "signature sample update"
sign second "$module" update_second.dll "signature sample update"
sign first "$module" tampered_first.dll "signature sample update"
differ installed_first.dll update_first.dll
# One byte of the code changed after signing: the digest no longer matches.
printf '\xCC' | dd of=tampered_first.dll bs=1 seek=1100 conv=notrunc status=none
differ update_first.dll tampered_first.dll
if [ -n "$addon" ]; then
  cp "$addon" addon_unsigned.dll
  sign first "$addon" addon_first.dll "ostrel"
  sign first "$addon" addon_update_first.dll "ostrel update"
  sign second "$addon" addon_update_second.dll "ostrel update"
  differ addon_first.dll addon_update_first.dll
fi
rm -f first.key second.key
echo "signed files made in $out"
