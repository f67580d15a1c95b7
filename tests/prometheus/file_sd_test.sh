#!/usr/bin/env bash
# manless-file-sd: a gate list becomes targets files Prometheus accepts (promtool check config on
# the example prometheus.yml with the generated jobs), lines that could change the JSON or YAML
# are refused without touching what was there, and a token file dropped from the list takes its
# targets file with it.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
gen=$src/packaging/prometheus/manless-file-sd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

echo secret-a >"$work/token-a"
echo secret-b >"$work/token-b"
cat >"$work/gates" <<LIST
# a comment, then a blank line

127.0.0.1:8080,g01,Mall Barat,$work/token-a
127.0.0.1:8081, g02 ,Mall Barat,$work/token-a,scanner=none
[::1]:8080,g03,Depot (north),$work/token-b
LIST
"$gen" "$work/gates" "$work/sd" >/dev/null
python3 - "$work/sd" "$work" <<'PY'
import json, sys
sd, work = sys.argv[1], sys.argv[2]
a = json.load(open(sd + "/manless-targets-1.json"))
b = json.load(open(sd + "/manless-targets-2.json"))
assert a == [
    {"targets": ["127.0.0.1:8080"], "labels": {"gate": "g01", "location": "Mall Barat"}},
    {"targets": ["127.0.0.1:8081"], "labels": {"gate": "g02", "location": "Mall Barat", "scanner": "none"}},
], a
assert b == [{"targets": ["[::1]:8080"], "labels": {"gate": "g03", "location": "Depot (north)"}}], b
PY
# The example configuration with the generated jobs, the rules from this tree.
sed -e "s|/usr/share/manless/prometheus/manless-rules.yml|$src/packaging/prometheus/manless-rules.yml|" \
    -e '/^scrape_configs:/,$d' "$src/packaging/prometheus/prometheus.yml.example" >"$work/prometheus.yml"
cat "$work/sd/scrape.yml" >>"$work/prometheus.yml"
promtool check config "$work/prometheus.yml" >"$work/check.out" 2>&1 || { cat "$work/check.out"; fail "promtool refused the configuration"; }
grep -q "credentials_file: $work/token-b" "$work/prometheus.yml" || fail "no job for the second token file"

# Refused lines: the files already there stay as they were.
before=$(cat "$work"/sd/*)
while IFS= read -r line; do
  printf '%s\n' "$line" >"$work/bad"
  if "$gen" "$work/bad" "$work/sd" 2>"$work/err"; then fail "accepted: $line"; fi
  [ "$(cat "$work"/sd/*)" = "$before" ] || fail "changed the files: $line"
done <<BAD
127.0.0.1:8080,g"01,L1,$work/token-a
127.0.0.1:8080,g01,L1"}],"x":[{",$work/token-a
127.0.0.1:8080,g01,L1,relative/token
127.0.0.1:8080,g01,L1,$work/../token
127.0.0.1:8080,g01,L1,$work/token-a,job=other
127.0.0.1:8080,g01,L1,$work/token-a,__address__=evil:1
127.0.0.1:8080,g01,L1,$work/token-a,owner=a b
http://127.0.0.1:8080,g01,L1,$work/token-a
127.0.0.1:8080,g01
BAD
printf '127.0.0.1:8080,g01,L1,%s\n127.0.0.1:8080,g02,L1,%s\n' "$work/token-a" "$work/token-a" >"$work/bad"
if "$gen" "$work/bad" "$work/sd" 2>/dev/null; then fail "accepted an address listed twice"; fi

# One token file left: the second targets file goes.
head -4 "$work/gates" >"$work/fewer"
"$gen" "$work/fewer" "$work/sd" >/dev/null
[ -e "$work/sd/manless-targets-1.json" ] || fail "the first targets file went"
[ ! -e "$work/sd/manless-targets-2.json" ] || fail "the dropped token file's targets stayed"
echo "file_sd_test: ok"
