#!/usr/bin/env bash
# Installs the arm64 package in a clean Debian bookworm arm64 root (debootstrap, run through
# qemu-user-static and binfmt), starts the installed controller there against the fake back
# office of the site simulator (native, on loopback), checks that it answers ping and admits one
# vehicle, and prints the timings. Needs root, the arm64 package in dist/ (scripts/cross-arm64.sh)
# and the native manless-site (BUILD_DIR, default build-rel).
#
#   scripts/arm64-install-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=${INSTALL_ROOT:-/srv/pkg/install-arm64}
CLEAN=${CLEAN_TAR:-/srv/pkg/clean-arm64.tar}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
BUILD=${BUILD_DIR:-build-rel}
deb=$(ls -t dist/manless_*_arm64.deb | head -n 1)
site_bin=$BUILD/sim/site/manless-site
[ -x "$site_bin" ] || nice ninja -C "$BUILD" -j"${JOBS:-2}" manless-site simpin
WORK=/home/kiv/Programs/kiv-manless

[ -f /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
[ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || cat /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register

t0=$(date +%s)
# A clean root each run: unpacked from a tar of a fresh debootstrap (made once).
if [ ! -f "$CLEAN" ]; then
  tmp=$(mktemp -d /srv/pkg/debootstrap.XXXXXX)
  debootstrap --arch=arm64 --variant=minbase bookworm "$tmp" "$MIRROR"
  tar -C "$tmp" -cf "$CLEAN" .
  rm -rf "$tmp"
fi
cleanup() {
  [ -n "${site_pid:-}" ] && kill -INT "$site_pid" 2>/dev/null && wait "$site_pid" 2>/dev/null || true
  for m in proc dev/pts dev; do umount "$ROOT/$m" 2>/dev/null || true; done
}
trap cleanup EXIT
for m in proc dev/pts dev; do umount "$ROOT/$m" 2>/dev/null || true; done
rm -rf "$ROOT"
mkdir -p "$ROOT"
tar -C "$ROOT" -xf "$CLEAN"
mount --bind /dev "$ROOT/dev"
mount -t devpts devpts "$ROOT/dev/pts" 2>/dev/null || true
mount -t proc proc "$ROOT/proc"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"

t1=$(date +%s)
cp "$deb" "$ROOT/tmp/"
chroot "$ROOT" apt-get update -q
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")"
t2=$(date +%s)
chroot "$ROOT" id kiv
test -x "$ROOT$WORK/manless"
test "$(stat -c %a "$ROOT$WORK/config.yaml")" = 600
echo "install-test: installed; user, executable and config.yaml in place"

# The site runs natively; its controller is the installed one, run inside the root through this
# wrapper, with the site folder seen at its path inside the root.
wrapper=$(mktemp /tmp/manless-chroot.XXXXXX)
cat >"$wrapper" <<WRAP
#!/bin/sh
exec chroot "$ROOT" /bin/sh -c 'cd "\$1" && exec env MANLESS_SIM_DIR="\$1" PATH="\$1/bin:/usr/bin:/bin" "\$1/manless"' sh "$WORK"
WRAP
chmod 0755 "$wrapper"
out=$(mktemp /tmp/manless-site.XXXXXX)
"$site_bin" --dir "$ROOT$WORK" --manless "$wrapper" --demo >"$out" 2>&1 &
site_pid=$!
deadline=$(($(date +%s) + 300))
until grep -q "passed in\|failed:\|did not come up\|manless ended" "$out"; do
  if [ "$(date +%s)" -gt "$deadline" ]; then
    echo "install-test: no vehicle after 300 s" >&2
    tail -n 40 "$out" >&2
    exit 1
  fi
  sleep 1
done
t3=$(date +%s)
. "$ROOT$WORK/site.env"
ping=$(curl -sS --max-time 10 --noproxy '*' "$WEB_URL/api/v1/gate/ping")
echo "install-test: ping answered $ping"
grep "vehicle |" "$out"
grep -q "passed in" "$out" || {
  tail -n 40 "$out" >&2
  exit 1
}
case "$ping" in *success*) ;; *) exit 1 ;; esac
kill -INT "$site_pid"
wait "$site_pid" || true
site_pid=
rm -f "$wrapper" "$out"

# Reinstall (the upgrade path of the maintainer scripts) and purge keep the gate's data.
echo "1,2,3" >"$ROOT$WORK/log_failed_transaction.csv"
sum_before=$(cd "$ROOT$WORK" && find config.yaml log_files log_failed_transaction.csv -type f -exec md5sum {} + | sort | md5sum)
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall "/tmp/$(basename "$deb")" >/dev/null
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q manless >/dev/null
sum_after=$(cd "$ROOT$WORK" && find config.yaml log_files log_failed_transaction.csv -type f -exec md5sum {} + | sort | md5sum)
[ "$sum_before" = "$sum_after" ] || { echo "install-test: reinstall or purge changed the gate's data" >&2; exit 1; }
[ ! -e "$ROOT/etc/manless" ] || { echo "install-test: purge left /etc/manless" >&2; exit 1; }
test -x "$ROOT$WORK/manless"
echo "install-test: reinstall and purge kept config.yaml, logs and records"
echo "install-test: passed (root $((t1 - t0)) s, apt install $((t2 - t1)) s, start and one vehicle $((t3 - t2)) s)"
