#!/usr/bin/env bash
# The package's maintainer scripts, re-run as on an upgrade, after the service user planted links
# in the folders it can write: none is followed as root, no root folder or file becomes kiv's.
# Runs the real postinst scripts in a mount namespace of their own, with /etc, /usr, /var and
# /home overlaid by scratch folders, so the machine running the test is not touched.
#   maintainer_links_test.sh POSTINST PROMPTS_POSTINST UDEV_RULES_HELPER
# Exit 77 (skipped) without root, unshare or overlayfs.
set -euo pipefail
postinst=$(realpath "$1") prompts=$(realpath "$2") udev=$(realpath "$3")
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
command -v unshare >/dev/null || { echo "skipped: no unshare"; exit 77; }
scratch=$(mktemp -d /tmp/manless-links.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export postinst prompts udev scratch

unshare -m --propagation private bash -euo pipefail -c '
  for d in etc usr var home; do
    mkdir -p "$scratch/$d.up" "$scratch/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d.up,workdir=$scratch/$d.work" "/$d" ||
      { echo "skipped: no overlayfs"; exit 77; }
  done
  # What the package installs, as far as the scripts read it.
  mkdir -p /usr/lib/manless /usr/share/manless/media/v2 /etc/manless
  printf "#!/bin/sh\necho 1.30.0\n" >/usr/lib/manless/manless
  chmod 0755 /usr/lib/manless/manless
  cp "$udev" /usr/lib/manless/manless-udev-rules
  : >/etc/manless/usb-devices
  echo "base_url: x" >/etc/manless/config.yaml
  echo prompt >/usr/share/manless/media/v2/selamat_datang.mp3
  rm -rf /home/kiv
  sed -i "/^kiv:/d" /etc/passwd /etc/shadow /etc/group 2>/dev/null || true
  W=/home/kiv/Programs/kiv-manless
  "$postinst" configure >/dev/null 2>&1 || { echo "FAIL: the first install failed"; "$postinst" configure; exit 1; }
  [ "$(stat -c %U "$W/manless" "$W/media/v2/selamat_datang.mp3" | sort -u)" = kiv ] ||
    { echo "FAIL: the first install left files that are not kiv'"'"'s"; exit 1; }
  # Root folders and a secret the service user would like to own.
  mkdir -p /etc/target-media /etc/target-work
  echo "secret" >/etc/target-secret
  chmod 0600 /etc/target-secret
  fail=0
  check_root() {
    for p in "$@"; do
      if [ "$(stat -c %U "$p")" != root ]; then echo "FAIL: $p became $(stat -c %U "$p")'"'"'s"; fail=1; fi
    done
  }
  # 1. media/v2 a link to a root folder; config.yaml and the version record links to the secret.
  runuser -u kiv -- sh -c "rm -rf $W/media/v2 && ln -s /etc/target-media $W/media/v2 &&
    ln -s /etc/target-secret $W/config.yaml && ln -s /etc/target-secret $W/version_manless.txt"
  "$postinst" configure 1.29.0 >/dev/null 2>&1 || true
  "$prompts" configure 1.29.0 >/dev/null 2>&1 || true
  check_root /etc/target-media /etc/target-secret
  [ -z "$(ls -A /etc/target-media)" ] || { echo "FAIL: prompts written into the linked root folder"; fail=1; }
  [ "$(cat /etc/target-secret)" = secret ] || { echo "FAIL: the secret was overwritten"; fail=1; }
  # 2. The working folder itself a link to a root folder: refused, with a reason.
  runuser -u kiv -- sh -c "mv $W $W.moved && ln -s /etc/target-work $W"
  if "$postinst" configure 1.29.0 >"$scratch/out" 2>&1; then echo "FAIL: a linked working folder was accepted"; fail=1; fi
  grep -q "is a symbolic link" "$scratch/out" || { echo "FAIL: no reason given"; cat "$scratch/out"; fail=1; }
  "$prompts" configure 1.29.0 >/dev/null 2>&1 || true
  check_root /etc/target-work
  [ -z "$(ls -A /etc/target-work)" ] || { echo "FAIL: files written into the linked root folder"; fail=1; }
  # 3. Programs a link: the same.
  runuser -u kiv -- sh -c "rm $W && mv /home/kiv/Programs /home/kiv/Programs.moved && ln -s /etc/target-work /home/kiv/Programs"
  "$postinst" configure 1.29.0 >/dev/null 2>&1 || true
  check_root /etc/target-work
  [ -z "$(ls -A /etc/target-work)" ] || { echo "FAIL: files written into the linked root folder"; fail=1; }
  [ "$fail" = 0 ] && echo "maintainer scripts: no planted link followed"
  exit "$fail"
'
