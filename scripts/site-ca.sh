#!/usr/bin/env bash
# A site's own certificate authority and the gates' certificates for HTTPS on the local control
# server (docs/security.md, "HTTPS on the local control server"), with openssl.
#
#   bash scripts/site-ca.sh ca DIR                     # once per site: DIR/site-ca.pem, DIR/site-ca.key
#   bash scripts/site-ca.sh gate DIR NAME HOST...      # per gate: DIR/NAME.pem (with the CA), DIR/NAME.key
#
# HOST: the gate's address or name as its clients reach it (192.168.10.21, gate-1.site.example);
# each becomes a subjectAltName. Keep site-ca.key offline. On the gate:
#   install -d -o root -m 0755 /etc/manless/tls
#   install -o kiv -m 0644 NAME.pem /etc/manless/tls/server.pem
#   install -o kiv -m 0600 NAME.key /etc/manless/tls/server.key
# and give the consoles and neighbours site-ca.pem to trust.
set -euo pipefail
days_ca=${DAYS_CA:-3650}
days=${DAYS:-825}
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { sed -n '2,14p' "$0" >&2; exit 2; }
mkdir -p "$dir"
umask 077
case "$cmd" in
  ca)
    [ -e "$dir/site-ca.key" ] && { echo "site-ca.sh: $dir/site-ca.key exists; not replaced" >&2; exit 1; }
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days "$days_ca" \
      -subj "/CN=manless site CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$dir/site-ca.key" -out "$dir/site-ca.pem"
    chmod 0644 "$dir/site-ca.pem"
    echo "site-ca.sh: $dir/site-ca.pem (give it to the clients), $dir/site-ca.key (keep it offline)"
    ;;
  gate)
    name=${3:?name}
    shift 3
    san=""
    [ $# -gt 0 ] || { echo "site-ca.sh: name at least one HOST" >&2; exit 2; }
    for h in "$@"; do
      if [[ "$h" =~ ^[0-9.]+$ || "$h" == *:* ]]; then san+="${san:+,}IP:$h"; else san+="${san:+,}DNS:$h"; fi
    done
    usage=serverAuth
    ext=$(mktemp)
    trap 'rm -f "$ext" "$dir/$name.csr"' EXIT
    {
      echo "basicConstraints=critical,CA:FALSE"
      echo "keyUsage=critical,digitalSignature"
      echo "extendedKeyUsage=$usage"
      [ -n "$san" ] && echo "subjectAltName=$san"
    } >"$ext"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
      -keyout "$dir/$name.key" -out "$dir/$name.csr"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/site-ca.pem" -CAkey "$dir/site-ca.key" -CAcreateserial \
      -days "$days" -sha256 -extfile "$ext" -out "$dir/$name.crt"
    # The chain the server sends: its certificate, then the CA's.
    cat "$dir/$name.crt" "$dir/site-ca.pem" >"$dir/$name.pem"
    rm -f "$dir/$name.crt"
    chmod 0644 "$dir/$name.pem"
    openssl verify -CAfile "$dir/site-ca.pem" "$dir/$name.pem" >/dev/null
    echo "site-ca.sh: $dir/$name.pem and $dir/$name.key${san:+ for $san}"
    ;;
  *)
    sed -n '2,14p' "$0" >&2
    exit 2
    ;;
esac
