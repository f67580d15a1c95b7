#!/usr/bin/env bash
# Installs the arm64 package and manless-prompts in a clean Debian bookworm arm64 root
# (debootstrap, run through qemu-user-static and binfmt), checks the udev rules, the prompts and
# `manless --check` are in place, starts the installed controller there against the fake back
# office of the site simulator (native, on loopback), checks that it answers ping, admits one
# vehicle with its welcome prompt played from the installed prompts, runs `manless --check`
# against the site, and prints the timings. Needs root, the packages in dist/
# (scripts/cross-arm64.sh) and the native manless-site (BUILD_DIR, default build-rel).
#
#   scripts/arm64-install-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=${INSTALL_ROOT:-/srv/pkg/install-arm64}
CLEAN=${CLEAN_TAR:-/srv/pkg/clean-arm64.tar}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
BUILD=${BUILD_DIR:-build-rel}
deb=$(ls -t dist/manless_*_arm64.deb | head -n 1)
prompts_deb=$(ls -t dist/manless-prompts_*_all.deb | head -n 1)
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
cp "$deb" "$prompts_deb" "$ROOT/tmp/"
chroot "$ROOT" apt-get update -q
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")"
# The prompts after the controller, as apt installs a recommended package once it can fetch it:
# their postinst fills the working folder the controller's made.
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$prompts_deb")"
t2=$(date +%s)
chroot "$ROOT" id kiv
test -x "$ROOT$WORK/manless"
# No config.yaml yet: the unit waits for the installer's (docs/deployment.md); the template is root's.
test ! -e "$ROOT$WORK/config.yaml"
test "$(stat -c %a "$ROOT/etc/manless/config.yaml")" = 600
chroot "$ROOT" install -o kiv -g kiv -m 0600 /etc/manless/config.yaml "$WORK/config.yaml"
echo "install-test: installed; user and executable in place, config.yaml copied from the template"
[ "$(dpkg-deb -f "$deb" Recommends)" = manless-prompts ] || { echo "install-test: manless does not recommend manless-prompts" >&2; exit 1; }
[ "$(dpkg-deb -f "$prompts_deb" Architecture)" = all ] || { echo "install-test: manless-prompts is not architecture all" >&2; exit 1; }
# udev rules from the packaged device list, each id of the list in them.
rules=$ROOT/etc/udev/rules.d/60-manless.rules
test -f "$rules" && test -x "$ROOT/usr/lib/manless/manless-udev-rules" && test -f "$ROOT/etc/manless/usb-devices"
grep -q 'ATTRS{idVendor}=="04b8", ATTRS{idProduct}=="0e28", GROUP="plugdev"' "$rules"
grep -q 'KERNEL=="ttyUSB0", GROUP="dialout"' "$rules"
grep -q 'DRIVER=="usbhid", ATTRS{idVendor}=="0483", ATTRS{idProduct}=="5750"' "$rules"
# A list with a bad id is refused and the rules stay as they were.
cp "$ROOT/etc/manless/usb-devices" "$ROOT/tmp/usb-devices.bad"
echo 'printer 04b8:0e28", RUN+="/bin/sh' >>"$ROOT/tmp/usb-devices.bad"
if chroot "$ROOT" /usr/lib/manless/manless-udev-rules /tmp/usb-devices.bad 2>/dev/null; then
  echo "install-test: a device list with a bad id was accepted" >&2
  exit 1
fi
grep -q 'GROUP="plugdev"' "$rules"
echo "install-test: udev rules in place ($(grep -c '^[A-Z]' "$rules") rules)"
# The prompts: every generated file, in the package's folder and copied into the working folder.
n=$(find "$ROOT/usr/share/manless/media" -name '*.mp3' | wc -l)
[ "$n" -ge 20 ] || { echo "install-test: $n prompts installed" >&2; exit 1; }
cmp "$ROOT/usr/share/manless/media/v2/selamat_datang.mp3" "$ROOT$WORK/media/v2/selamat_datang.mp3"
cmp "$ROOT/usr/share/manless/media/ipl/5000.mp3" "$ROOT$WORK/media/ipl/5000.mp3"
[ "$(chroot "$ROOT" stat -c %U "$WORK/media" "$WORK/media/v2" "$WORK/media/v2/selamat_datang.mp3" | sort -u)" = kiv ]
echo "install-test: $n prompts in /usr/share/manless/media and the working folder"
# The check runs from the installed executable and reports one line per item.
chroot "$ROOT" sh -c "cd $WORK && ./manless --check" >"$ROOT/tmp/check.out" 2>&1 || true
grep -q '^FAIL  board' "$ROOT/tmp/check.out" && grep -q 'check(s) failed$' "$ROOT/tmp/check.out" || {
  cat "$ROOT/tmp/check.out" >&2
  exit 1
}
echo "install-test: manless --check in place (no board, no back office: $(tail -n 1 "$ROOT/tmp/check.out"))"

# The site runs natively; its controller is the installed one, run inside the root through this
# wrapper, with the site folder seen at its path inside the root.
wrapper=$(mktemp /tmp/manless-chroot.XXXXXX)
cat >"$wrapper" <<WRAP
#!/bin/sh
exec chroot "$ROOT" /bin/sh -c 'cd "\$1" && exec env MANLESS_SIM_DIR="\$1" PATH="\$1/bin:/usr/bin:/bin" "\$1/manless"' sh "$WORK"
WRAP
chmod 0755 "$wrapper"
out=$(mktemp /tmp/manless-site.XXXXXX)
# The site links the working folder's media/ to the prompts of its own build, a path of this
# machine: inside the root that path leads to the installed prompts instead.
site_media=$(realpath -m "$BUILD/media")
if [ -d "$site_media" ]; then
  mkdir -p "$ROOT$(dirname "$site_media")"
  ln -sfn /usr/share/manless/media "$ROOT$site_media"
  mv "$ROOT$WORK/media" "$ROOT$WORK/media.installed"
fi
"$site_bin" --dir "$ROOT$WORK" --gate in --manless "$wrapper" --demo >"$out" 2>&1 &
site_pid=$!
deadline=$(($(date +%s) + 300))
until grep -q "done in\|passed in\|failed:\|did not come up\|manless ended" "$out"; do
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
grep -q "done in\|passed in" "$out" || {
  tail -n 40 "$out" >&2
  exit 1
}
case "$ping" in *success*) ;; *) exit 1 ;; esac
# The welcome prompt played from the installed prompts, heard by the simulated speaker.
grep -q 'Playing ./media/v2/selamat_datang.mp3' "$ROOT$WORK"/log_files/* && grep -q 'audio done.' "$ROOT$WORK"/log_files/* || {
  echo "install-test: the welcome prompt did not play" >&2
  exit 1
}
[ -s "$ROOT$WORK/sound.log" ] || { echo "install-test: nothing reached the speaker" >&2; exit 1; }
echo "install-test: the welcome prompt played ($(wc -l <"$ROOT$WORK/sound.log") sound segment(s))"
# The check against the running site: every item OK, the running controller's printer, scanner
# and sound output looked up, not opened.
if ! chroot "$ROOT" sh -c "cd $WORK && MANLESS_SIM_DIR=$WORK ./manless --check" >"$ROOT/tmp/check.out" 2>&1; then
  cat "$ROOT/tmp/check.out" >&2
  echo "install-test: manless --check found faults in the site" >&2
  exit 1
fi
grep -q '^OK    controller: running in this working folder' "$ROOT/tmp/check.out" || { cat "$ROOT/tmp/check.out" >&2; exit 1; }
echo "install-test: manless --check against the site: $(tail -n 1 "$ROOT/tmp/check.out")"
kill -INT "$site_pid"
wait "$site_pid" || true
site_pid=
rm -f "$wrapper" "$out"
if [ -d "$ROOT$WORK/media.installed" ]; then
  rm -f "$ROOT$WORK/media"
  mv "$ROOT$WORK/media.installed" "$ROOT$WORK/media"
fi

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
