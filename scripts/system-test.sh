#!/usr/bin/env bash
# The installed gate on a booted system: a Debian bookworm virtual machine (qemu-system-x86_64,
# software emulation) with systemd as PID 1, the built packages installed in it with apt as an
# integrator installs them, and the gate run as the packaged unit against the site's twins inside
# the same machine. The guest has no network device; it reads its inputs from and writes its
# results to a shared folder (9p). qemu's USB keyboard and USB serial adapter stand in for the
# scanner and the card reader's port where the udev rules are checked. The cases and their messages: tests/system/guest.sh.
#
#   scripts/system-test.sh            as root; builds what it needs in BUILD_DIR (default build, the
#                                     default preset) and packages it with cpack; DEBS_DIR=dist
#                                     takes scripts/package.sh's packages instead
#
# The machine's disk is made once and kept under /var/cache/manless-system-test/, named by the
# list of packages in it (the package's dependencies and the test's own tools): a changed list
# makes a new one. Every run boots a copy-on-write layer over it, so the cached disk stays clean.
set -euo pipefail
cd "$(dirname "$0")/.."
CACHE=${SYSTEM_TEST_CACHE:-/var/cache/manless-system-test}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
BUILD=${BUILD_DIR:-build}
LIMIT=${SYSTEM_TEST_LIMIT:-900}  # seconds for the whole boot and every case
t0=$(date +%s)

for tool in qemu-system-x86_64 qemu-img debootstrap mkfs.ext4 cpack; do
  command -v "$tool" >/dev/null || { echo "system-test: $tool missing (scripts/install-deps.sh)" >&2; exit 1; }
done
run=$(mktemp -d /tmp/manless-system-test.XXXXXX)
# The packages: those in DEBS_DIR (scripts/package.sh's dist/), or made here from the build folder
# (the test build's executable, stripped by cpack as in a release).
if [ -n "${DEBS_DIR:-}" ]; then
  deb=$(ls -t "$DEBS_DIR"/manless_*_amd64.deb | head -n 1)
  prompts_deb=$(ls -t "$DEBS_DIR"/manless-prompts_*_all.deb | head -n 1)
else
  [ -f "$BUILD/build.ninja" ] || cmake --preset default >/dev/null
  cmake --build "$BUILD" -j"${JOBS:-2}" --target manless manless-site manless-rp1-twin prompts >/dev/null
  (cd "$BUILD" && cpack -G DEB -B "$run/pkg" >/dev/null)
  deb=$(ls "$run"/pkg/manless_*_amd64.deb)
  prompts_deb=$(ls "$run"/pkg/manless-prompts_*_all.deb)
fi
site_bin=$BUILD/sim/site/manless-site
twin_bin=$BUILD/tests/system/manless-rp1-twin
[ -x "$site_bin" ] && [ -x "$twin_bin" ] || cmake --build "$BUILD" -j"${JOBS:-2}" --target manless-site manless-rp1-twin >/dev/null

# --- the machine's packages: what the package depends on, the site simulator's libraries, and
# what a booted gate has (systemd, udev, the kernel, sudo), and busybox (the release server of the
# self-update case).
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep -v '^$')
site_libs=$(ldd "$site_bin" | awk '$3 ~ /^\// {print $3}' | while read -r lib; do
  dpkg -S "$(realpath "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null || true
done | cut -d: -f1 | sort -u)
base="systemd systemd-sysv udev dbus linux-image-amd64 initramfs-tools kmod sudo procps iproute2 curl ca-certificates busybox"
packages=$(printf '%s\n' $base $deps $site_libs | sort -u | tr '\n' ' ')
key=$(printf '%s\n' "$packages" "image-1" | sha256sum | cut -c1-16)
image=$CACHE/disk-$key.img
kernel=$CACHE/vmlinuz-$key
initrd=$CACHE/initrd-$key

if [ ! -f "$image" ] || [ ! -f "$kernel" ] || [ ! -f "$initrd" ]; then
  echo "system-test: making the machine's disk ($key): $packages"
  mkdir -p "$CACHE"
  root=$(mktemp -d "$CACHE/root.XXXXXX")
  # A mount left inside the root is never followed by the removal (--one-file-system).
  unmount() { for m in dev/pts dev sys proc; do umount "$root/$m" 2>/dev/null || true; done; }
  trap 'unmount; rm -rf --one-file-system "$root"' EXIT
  debootstrap --variant=minbase bookworm "$root" "$MIRROR" >"$CACHE/debootstrap.log" 2>&1 ||
    { tail -n 30 "$CACHE/debootstrap.log" >&2; exit 1; }
  # The rest with the root's own apt, as on a board.
  mount -t proc proc "$root/proc"
  mount -t sysfs sys "$root/sys"
  mount --bind /dev "$root/dev"
  mount -t devpts devpts "$root/dev/pts" 2>/dev/null || true
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  chroot "$root" apt-get update -q >>"$CACHE/debootstrap.log" 2>&1
  # shellcheck disable=SC2086
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $packages \
    >>"$CACHE/debootstrap.log" 2>&1 || { tail -n 30 "$CACHE/debootstrap.log" >&2; exit 1; }
  chroot "$root" apt-get clean
  unmount
  : >"$root/etc/resolv.conf"
  echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
  echo gate >"$root/etc/hostname"
  chroot "$root" passwd -d root >/dev/null
  # The guest side starts itself once the machine is up: it mounts the shared folder and runs the
  # cases it finds there, then powers the machine off.
  cat >"$root/etc/systemd/system/system-test.service" <<'UNIT'
[Unit]
Description=The gate's system test, guest side
After=systemd-udev-settle.service local-fs.target
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mkdir -p /mnt/host && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 host /mnt/host && exec /bin/bash /mnt/host/guest.sh'
ExecStopPost=/bin/systemctl poweroff --no-block
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=infinity
[Install]
WantedBy=multi-user.target
UNIT
  chroot "$root" systemctl enable system-test.service >/dev/null 2>&1
  # No network device: nothing waits for one.
  chroot "$root" systemctl mask systemd-networkd-wait-online.service apt-daily.timer apt-daily-upgrade.timer \
    e2scrub_all.timer fstrim.timer >/dev/null 2>&1 || true
  cp "$root"/boot/vmlinuz-* "$kernel.new"
  cp "$root"/boot/initrd.img-* "$initrd.new"
  rm -rf "$root/var/cache/apt/archives"/*.deb
  truncate -s 4G "$image.new"
  mkfs.ext4 -q -F -L gate -d "$root" "$image.new"
  mv "$kernel.new" "$kernel"
  mv "$initrd.new" "$initrd"
  mv "$image.new" "$image"
  rm -rf --one-file-system "$root"
  trap - EXIT
  # Disks of other package lists are not used again.
  find "$CACHE" -maxdepth 1 -type f \( -name 'disk-*' -o -name 'vmlinuz-*' -o -name 'initrd-*' \) \
    ! -name "*-$key*" -delete
  echo "system-test: disk made in $(($(date +%s) - t0)) s"
fi
t1=$(date +%s)

# --- one run: the shared folder holds the packages, the site simulator, the guest's cases, and
# gets the results back.
shared=$run/shared
mkdir -p "$shared"
cp "$deb" "$prompts_deb" "$site_bin" "$twin_bin" tests/system/guest.sh "$shared/"
cp "$shared/$(basename "$deb")" "$shared/manless_amd64.deb"
cp "$shared/$(basename "$prompts_deb")" "$shared/manless-prompts_all.deb"
# (The site links its build's prompts into the working folder; in the guest that path leads
# nowhere and the installed prompts stay.)
echo "GUEST_WATCH=${SYSTEM_TEST_WATCH:-120}" >"$shared/guest.env"
qemu-img create -q -f qcow2 -b "$image" -F raw "$run/layer.qcow2"
set +e
timeout "$LIMIT" qemu-system-x86_64 -accel tcg -machine q35 -cpu max -smp 2 -m 2048 \
  -display none -monitor none -no-reboot -serial "file:$run/console.log" \
  -kernel "$kernel" -initrd "$initrd" \
  -append "root=/dev/vda rw console=ttyS0 panic=-1 systemd.show_status=0 loglevel=4" \
  -drive "file=$run/layer.qcow2,if=virtio,format=qcow2,cache=unsafe" \
  -nic none \
  -device qemu-xhci,id=xhci -device usb-kbd,bus=xhci.0 \
  -chardev null,id=reader -device usb-serial,bus=xhci.0,chardev=reader,always-plugged=on \
  -audiodev "wav,id=speaker,path=$run/speaker.wav" -device intel-hda -device hda-duplex,audiodev=speaker \
  -virtfs "local,path=$shared,mount_tag=host,security_model=none,id=host"
qemu=$?
set -e
t2=$(date +%s)

results=$shared/results.txt
# The prompts through the guest's ALSA to qemu's sound card, recorded here: heard when the
# recording holds more than silence.
if [ -s "$results" ]; then
  heard=$(python3 - "$run/speaker.wav" <<'PY' 2>&1
import array, sys, wave
try:
    w = wave.open(sys.argv[1])
except Exception as e:
    print("no recording: %s" % e)
    sys.exit(0)
frames = w.readframes(w.getnframes())
samples = array.array("h", frames[: len(frames) // 2 * 2])
loud = sum(1 for s in samples if abs(s) > 1000)
print("%.1f s recorded at %d Hz, %.1f s of it above silence, peak %d"
      % (w.getnframes() / w.getframerate(), w.getframerate(), loud / w.getnchannels() / w.getframerate(),
         max((abs(s) for s in samples), default=0)))
PY
  )
  case "$heard" in
    *"above silence"*) if [ "$(sed -n 's/.*, \([0-9.]*\) s of it above.*/\1/p' <<<"$heard")" != 0.0 ]; then
      sed -i "/^DONE/i PASS prompt heard: the guest's ALSA to qemu's intel-hda, $heard" "$results"
    else
      sed -i "/^DONE/i FAIL prompt heard: nothing but silence reached qemu's sound card ($heard)" "$results"
    fi ;;
    *) sed -i "/^DONE/i FAIL prompt heard: $heard" "$results" ;;
  esac
fi
if [ ! -s "$results" ]; then
  echo "system-test: no results from the guest (qemu status $qemu); the console's end:" >&2
  tail -n 60 "$run/console.log" >&2
  exit 1
fi
sed 's/^/  /' "$results"
failed=$(grep -c '^FAIL' "$results" || true)
grep -q '^DONE' "$results" || { echo "system-test: the guest did not finish its cases (qemu status $qemu)" >&2; failed=$((failed + 1)); }
[ -f "$shared/boot.txt" ] && echo "system-test: guest boot: $(head -n 1 "$shared/boot.txt")"
echo "system-test: disk $((t1 - t0)) s, boot and cases $((t2 - t1)) s, $(grep -c '^PASS' "$results" || true) passed, $failed failed"
if [ "$failed" -gt 0 ]; then
  echo "system-test: kept $run (console.log, shared/)" >&2
  exit 1
fi
rm -rf "$run"
