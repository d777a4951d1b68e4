#!/usr/bin/env bash
# Signs a Windows executable in place (Authenticode, SHA-256) with the
# certificate and key named by the environment:
#   VANTRY_SIGN_CERT      PEM/DER certificate (chain), or a .pfx/.p12 bundle
#   VANTRY_SIGN_KEY       its private key (not with a .pfx/.p12)
#   VANTRY_SIGN_PASSFILE  optional: a file holding the key's passphrase
#   VANTRY_SIGN_TIMESTAMP optional: an RFC 3161 time-stamping server
set -euo pipefail
in=$1
: "${VANTRY_SIGN_CERT:?}"
args=(sign -h sha256 -n Vantry-Desktop)
case "$VANTRY_SIGN_CERT" in
  *.pfx|*.p12) args+=(-pkcs12 "$VANTRY_SIGN_CERT") ;;
  *) args+=(-certs "$VANTRY_SIGN_CERT" -key "${VANTRY_SIGN_KEY:?}") ;;
esac
[ -z "${VANTRY_SIGN_PASSFILE:-}" ] || args+=(-readpass "$VANTRY_SIGN_PASSFILE")
[ -z "${VANTRY_SIGN_TIMESTAMP:-}" ] || args+=(-ts "$VANTRY_SIGN_TIMESTAMP")
# osslsigncode writes a new file only (not over its input, nor over another).
tmp=$in.signing.$$
rm -f "$tmp"
trap 'rm -f "$tmp"' EXIT
osslsigncode "${args[@]}" -in "$in" -out "$tmp" >/dev/null
chmod --reference="$in" "$tmp"
mv -f "$tmp" "$in"
trap - EXIT
