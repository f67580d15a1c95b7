#!/usr/bin/env bash
# Signing keys and detached signatures of releases (docs/security.md), with openssl alone.
#
#   bash scripts/sign-release.sh keygen <dir>            make <dir>/release-key.pem (private, 0600)
#                                                        and <dir>/release-key.pub.pem (public)
#   bash scripts/sign-release.sh sign <private.pem> <file>...
#                                                        write <file>.sig beside each file
#   bash scripts/sign-release.sh verify <public.pem> <file>...
#                                                        check each <file>.sig
#
# A signature is ed25519 over the file's bytes as they are (64 bytes, `openssl pkeyutl -rawin`).
# Serve <file>.sig beside <file> on the update server: the gate fetches "<url>.sig" for every
# executable, front-end file and start script it downloads. Install the public key on the gate as
# /etc/manless/update-keys/<name>.pem (owner root, mode 0644). Keep the private key off the
# update server: whoever holds it can ship code to every gate.
set -euo pipefail

usage() {
  sed -n '2,10p' "$0" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
shift
case "$cmd" in
  keygen)
    dir=$1
    mkdir -p "$dir"
    [ ! -e "$dir/release-key.pem" ] || { echo "$dir/release-key.pem exists: not replaced" >&2; exit 1; }
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$dir/release-key.pem")
    openssl pkey -in "$dir/release-key.pem" -pubout -out "$dir/release-key.pub.pem"
    echo "private key: $dir/release-key.pem (keep it offline)"
    echo "public key:  $dir/release-key.pub.pem (install on gates in /etc/manless/update-keys/)"
    ;;
  sign)
    [ $# -ge 2 ] || usage
    key=$1
    shift
    for f in "$@"; do
      openssl pkeyutl -sign -rawin -inkey "$key" -in "$f" -out "$f.sig"
      echo "signed $f -> $f.sig"
    done
    ;;
  verify)
    [ $# -ge 2 ] || usage
    key=$1
    shift
    for f in "$@"; do
      openssl pkeyutl -verify -rawin -pubin -inkey "$key" -in "$f" -sigfile "$f.sig" >/dev/null
      echo "verified $f"
    done
    ;;
  *) usage ;;
esac
