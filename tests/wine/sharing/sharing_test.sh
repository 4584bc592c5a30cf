#!/usr/bin/env bash
# Runs sharing_host.exe with a fresh simulated token, then verifies with OpenSSL every signature
# that its two processes recorded: each line is "X Y DIGEST R S" in hex, an SM2 public key, the
# 32-byte digest that was signed as given, and the signature.
# Usage: sharing_test.sh WITH-TOKEN SHARING_HOST.exe
set -uo pipefail
with_token=$1
host=$2
rounds=40

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
record=$scratch/record
"$with_token" "$host" "Z:${record//\//\\}" "$rounds" || exit 1

# The SubjectPublicKeyInfo of an SM2 point: id-ecPublicKey, the SM2 curve, then 04 X Y.
spki_prefix=3059301306072a8648ce3d020106082a811ccf5501822d03420004
failures=0
verify() {  # FILE EXPECTED-LINES
  local count=0 name x y digest r s
  name=$(basename "$1")
  [ -f "$1" ] || { echo "FAILED: no record $1"; failures=$((failures + 1)); return; }
  while read -r x y digest r s; do
    count=$((count + 1))
    echo "$spki_prefix$x$y" | xxd -r -p >"$scratch/key.der"
    echo "$digest" | xxd -r -p >"$scratch/digest"
    printf 'asn1=SEQUENCE:signature\n[signature]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "$r" "$s" >"$scratch/signature.cnf"
    if ! openssl asn1parse -genconf "$scratch/signature.cnf" -out "$scratch/signature.der" -noout ||
      ! openssl pkeyutl -verify -pubin -keyform DER -inkey "$scratch/key.der" -in "$scratch/digest" \
        -sigfile "$scratch/signature.der" >/dev/null; then
      echo "FAILED: signature $count of $name does not verify: $x $y $digest $r $s"
      failures=$((failures + 1))
    fi
  done <"$1"
  [ "$count" = "$2" ] || { echo "FAILED: $name holds $count signatures, not $2"; failures=$((failures + 1)); }
}
# The first process signs each round and once more after the lock holder was killed.
verify "$record" $((rounds + 1))
verify "$record.child" "$rounds"
# One key in each process's application, and not the same one.
keys() { cut -d' ' -f1-2 "$1" 2>/dev/null | sort -u; }
if [ "$(keys "$record" | wc -l)" != 1 ] || [ "$(keys "$record.child" | wc -l)" != 1 ] ||
  [ "$(keys "$record")" = "$(keys "$record.child")" ]; then
  echo "FAILED: each process signs with its own application's key"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ] || exit 1
echo "sharing: every signature of both processes verifies"
