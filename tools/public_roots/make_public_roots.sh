#!/usr/bin/env bash
# Writes data/public_roots/public_roots.pem, subjects.txt and source.txt from a Debian
# ca-certificates package: its Mozilla roots, in a fixed order. The three
# roots named first and the one named last keep those places; the others
# follow in the package's file-name order.
#
#   apt-get download ca-certificates=VERSION && dpkg-deb -x ca-certificates_*.deb x
#   tools/public_roots/make_public_roots.sh x
set -euo pipefail
root=${1:?usage: make_public_roots.sh EXTRACTED_PACKAGE_FOLDER}
src="$root/usr/share/ca-certificates/mozilla"
out="$(cd "$(dirname "$0")/../.." && pwd)/data/public_roots"
[ -d "$src" ] || { echo "no $src" >&2; exit 1; }

first=(DigiCert_TLS_ECC_P384_Root_G5 CommScope_Public_Trust_RSA_Root-01
       Entrust_Root_Certification_Authority_-_EC1)
last=(CommScope_Public_Trust_RSA_Root-02)

order=()
for name in "${first[@]}"; do order+=("$name.crt"); done
while IFS= read -r file; do
  name=${file%.crt}
  skip=0
  for fixed in "${first[@]}" "${last[@]}"; do [ "$name" = "$fixed" ] && skip=1; done
  [ $skip = 0 ] && order+=("$file")
done < <(cd "$src" && LC_ALL=C ls -1 -- *.crt)
for name in "${last[@]}"; do order+=("$name.crt"); done

: > "$out/public_roots.pem"
: > "$out/subjects.txt"
for file in "${order[@]}"; do
  [ -f "$src/$file" ] || { echo "missing $file" >&2; exit 1; }
  openssl x509 -in "$src/$file" -outform PEM >> "$out/public_roots.pem"
  openssl x509 -in "$src/$file" -noout -subject -nameopt RFC2253 | sed 's/^subject=//' >> "$out/subjects.txt"
done
version=$(zcat "$root/usr/share/doc/ca-certificates/changelog.gz" | head -1 | sed -E 's/^[^(]*\(([^)]*)\).*/\1/')
mozilla=$(zcat "$root/usr/share/doc/ca-certificates/changelog.gz" |
  grep -m1 -oE 'bundle to version [0-9.]*[0-9]' | sed 's/.* //')
printf 'ca-certificates %s (Mozilla %s)\n' "$version" "$mozilla" > "$out/source.txt"
echo "${#order[@]} roots written to $out"
