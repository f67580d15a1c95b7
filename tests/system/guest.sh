#!/bin/bash
# The guest side of scripts/system-test.sh: runs in the booted machine as root (system-test.service),
# with the packages and the site simulator in the shared folder /mnt/host. Every case writes one line
# to /mnt/host/results.txt, "PASS <case>: <what was seen>" or "FAIL <case>: <what was expected>;
# <what was seen>", and the machine powers off at the end.
set -u
H=/mnt/host
R=$H/results.txt
WORK=/home/kiv/Programs/kiv-manless
: >"$R"
. "$H/guest.env"
exec 2>"$H/guest.log"
set -x

pass() { echo "PASS $1: $2" >>"$R"; }
fail() { echo "FAIL $1: $2" >>"$R"; }
finish() {
  journalctl -b --no-pager >"$H/journal.txt" 2>&1
  cp -r "$WORK/log_files" "$H/gate-log_files" 2>/dev/null
  cp "$H/site.out" "$H/site.out.txt" 2>/dev/null
  echo DONE >>"$R"
  sync
}
trap finish EXIT
prop() { systemctl show -p "$1" --value manless.service; }
# Waits up to $2 s for the command in the rest of the arguments to succeed.
wait_for() {
  local limit=$1 end
  shift
  end=$(($(date +%s) + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 1
  done
}
running() { [ "$(prop ActiveState)/$(prop SubState)" = active/running ]; }
# The site's demo vehicle: its line "vehicle | #1 done in ..." or "... failed ...", or the
# controller not coming up. True when it went through.
# The site was started in the background by runuser: SIGINT is ignored there, SIGTERM ends it.
stop_site() {
  kill -TERM $(pgrep -P "$site_pid") "$site_pid" 2>/dev/null
  wait_for 20 sh -c "[ ! -e /proc/$site_pid ] || grep -q '^[0-9]* ([^)]*) Z' /proc/$site_pid/stat"
  kill -KILL "$site_pid" 2>/dev/null
  wait "$site_pid" 2>/dev/null
}
cycle_done() {
  wait_for 300 grep -q '^vehicle | #1 \(done in\|failed\)\|did not come up' "$1" && grep -q '^vehicle | #1 done in' "$1"
}

up=$(cut -d' ' -f1 /proc/uptime)
echo "machine up and the test started ${up%.*} s after the kernel" >"$H/boot.txt"
pass boot "systemd as PID 1 ($(ps -o comm= -p 1)), the test started ${up%.*} s after the kernel"

# --- install as an integrator does: apt from the local files
cp "$H"/manless_amd64.deb "$H"/manless-prompts_all.deb /tmp/
chmod 0644 /tmp/*.deb
t=$(date +%s)
if DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/manless_amd64.deb /tmp/manless-prompts_all.deb >"$H/apt.log" 2>&1; then
  pass install "apt installed both packages in $(($(date +%s) - t)) s"
else
  fail install "apt install ./manless_*.deb ./manless-prompts_*.deb failed: $(tail -n 3 "$H/apt.log" | tr '\n' ' ')"
  exit 0
fi
uid=$(id -u kiv)

# --- a fresh install waits for its configuration instead of restarting
sleep 8
state="$(prop ActiveState)/$(prop SubState), result $(prop Result), restarts $(prop NRestarts), condition $(prop ConditionResult)"
if [ ! -e "$WORK/config.yaml" ] && [ "$(prop ActiveState)" = inactive ] && [ "$(prop NRestarts)" = 0 ] &&
  [ "$(prop ConditionResult)" = no ]; then
  pass "waits for config.yaml" "$state"
else
  fail "waits for config.yaml" "expected inactive, no restart, condition unmet; $state"
fi
check_out=$(cd "$WORK" && runuser -u kiv -- ./manless --check 2>&1)
if grep -q "^FAIL  config.yaml: not in $WORK; fix: .*install -o kiv -g kiv -m 0600 /etc/manless/config.yaml config.yaml" <<<"$check_out"; then
  pass "check names the missing config.yaml" "$(grep '^FAIL  config.yaml' <<<"$check_out" | cut -c1-100)..."
else
  fail "check names the missing config.yaml" "$check_out"
fi

# --- the udev rules from the device list, on qemu's USB devices: its keyboard (0627:0001) listed as
# the scanner, its USB serial adapter (ttyUSB0) as the reader. The service user gets those and
# nothing else; the scanner's keyboard interface is let go by the kernel's HID driver.
if [ -e /dev/ttyUSB0 ] && vendor_file=$(grep -l '^0627$' /sys/bus/usb/devices/*/idVendor 2>/dev/null | head -n 1); then
  kbd=$(dirname "$vendor_file")
  printf 'scanner 0627:0001\nreader /dev/ttyUSB0\n' >>/etc/manless/usb-devices
  /usr/lib/manless/manless-udev-rules >/dev/null
  udevadm settle
  sleep 1
  node=/dev/bus/usb/$(printf '%03d/%03d' "$(cat "$kbd/busnum")" "$(cat "$kbd/devnum")")
  granted=$(find /dev/bus/usb -type c -group plugdev | sort | tr '\n' ' ')
  bound=$(ls -d "$kbd"/*:1.0/driver 2>/dev/null)
  seen="scanner node $(stat -c '%G %a' "$node"), ttyUSB0 $(stat -c '%G %a' /dev/ttyUSB0) ModemManager-ignored $(udevadm info -q property /dev/ttyUSB0 | grep -c ID_MM_DEVICE_IGNORE=1), plugdev nodes: $granted, HID driver bound: ${bound:-no}"
  if [ "$(stat -c '%G %a' "$node")" = "plugdev 660" ] && [ "$granted" = "$node " ] &&
    [ "$(stat -c '%G %a' /dev/ttyUSB0)" = "dialout 660" ] && [ -z "$bound" ]; then
    pass "udev rules from the device list" "$seen"
  else
    fail "udev rules from the device list" "expected the scanner's node alone in plugdev 660, ttyUSB0 dialout 660, the keyboard driver let go; $seen"
  fi
else
  fail "udev rules from the device list" "qemu's USB keyboard and serial adapter are not in the machine"
fi

# --- the unit's device list: every board's register window, Pi 5's too
allow=$(prop DeviceAllow | tr '\n' ' ')
if grep -q "/dev/gpiomem rw" <<<"$allow" && grep -q "/dev/gpiomem0 rw" <<<"$allow"; then
  pass "device list" "$allow"
else
  fail "device list" "expected /dev/gpiomem and /dev/gpiomem0 allowed; $allow"
fi

# --- the gate as the packaged unit against the site's twins in the working folder. The twins are
# the simulated devices (re-rooted under the folder); the drop-in names that folder.
mkdir -p /etc/systemd/system/manless.service.d
printf '[Service]\nEnvironment=MANLESS_SIM_DIR=%s\n' "$WORK" >/etc/systemd/system/manless.service.d/zz-site.conf
# NFC's service stand-in, which the gate starts through polkit's rule.
printf '[Unit]\nDescription=NFC stand-in\n[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/true\n' \
  >/etc/systemd/system/nfc.service
if [ -f /usr/share/doc/manless/examples/sudoers.manless ]; then
  install -m 0440 /usr/share/doc/manless/examples/sudoers.manless /etc/sudoers.d/manless
  if visudo -c >/dev/null; then pass "sudoers example" "installed as the guide says; visudo -c clean"; else fail "sudoers example" "visudo -c: $(visudo -c 2>&1)"; fi
fi
# The test's own rule: the site (run as kiv) starts the unit as the service manager would.
printf 'kiv ALL=(root) NOPASSWD: /usr/bin/systemctl restart manless.service\n' >/etc/sudoers.d/zz-system-test
chmod 0440 /etc/sudoers.d/zz-system-test
systemctl daemon-reload
# The site starts "the controller" through this wrapper: it asks the service manager, through the
# sudo rule the gate itself has, and lasts as long as the unit is up. (The site puts its own stand-in
# sudo and systemctl first on the PATH it hands over: the real ones by their paths.)
cat >/usr/local/bin/manless-unit <<'WRAP'
#!/bin/sh
/usr/bin/sudo -n /usr/bin/systemctl restart manless.service || exit 1
while s=$(/usr/bin/systemctl show -p ActiveState --value manless.service); [ "$s" = active ] || [ "$s" = activating ] || [ "$s" = reloading ]; do sleep 1; done
exit 1
WRAP
chmod 0755 /usr/local/bin/manless-unit
# The prompts to the machine's sound card (qemu's intel-hda, recorded on the host).
modprobe snd_hda_intel 2>/dev/null
touch "$WORK/speaker.alsa"
chown kiv:kiv "$WORK/speaker.alsa"
cp "$H/manless-site" /usr/local/bin/manless-site
chmod 0755 /usr/local/bin/manless-site
runuser -u kiv -- /usr/local/bin/manless-site --dir "$WORK" --gate in --manless /usr/local/bin/manless-unit --demo \
  --no-dashboard >"$H/site.out" 2>&1 &
site_pid=$!
if cycle_done "$H/site.out"; then
  pass "entry cycle" "$(grep 'vehicle |' "$H/site.out" | tail -n 1)"
else
  fail "entry cycle" "no vehicle through the gate: $(tail -n 5 "$H/site.out" | tr '\n' ' ')"
fi
ready_at=$(date +%s)
if wait_for 30 grep -q "audio done" "$WORK"/log_files/*; then
  pass "prompt played through ALSA" "$(grep -h -m 1 -o 'Playing [^ ]*' "$WORK"/log_files/* | head -n 1) on $(head -n 1 /proc/asound/cards 2>/dev/null | sed 's/^ *//')"
else
  fail "prompt played through ALSA" "no prompt finished; $(grep -h -i 'audio\|sound\|alsa' "$WORK"/log_files/* | tail -n 3 | cut -c1-200 | tr '\n' ' '); cards: $(cat /proc/asound/cards 2>&1 | head -n 2 | tr '\n' ' ')"
fi
pid=$(prop MainPID)
if running && [ "$(prop Type)" = notify ]; then
  pass "active (running)" "READY=1 received (Type=notify, $(prop ActiveState)/$(prop SubState)), main pid $pid, watchdog $(prop WatchdogUSec)"
else
  fail "active (running)" "$(systemctl status manless --no-pager 2>&1 | head -n 12 | tr '\n' ' ')"
fi

# --- the sandbox as the process has it
st=/proc/$pid/status
if [ -r "$st" ]; then
  uids=$(awk '/^Uid:/ {print $2, $3, $4, $5}' "$st")
  capeff=$(awk '/^CapEff:/ {print $2}' "$st")
  capbnd=$(awk '/^CapBnd:/ {print $2}' "$st")
  nnp=$(awk '/^NoNewPrivs:/ {print $2}' "$st")
  seccomp=$(awk '/^Seccomp:/ {print $2}' "$st")
  # The bounding set the process has, by name, against the one the unit names.
  names=(chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable
    net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio sys_chroot
    sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease
    audit_write audit_control setfcap mac_override mac_admin syslog wake_alarm block_suspend audit_read
    perfmon bpf checkpoint_restore)
  have=""
  for i in "${!names[@]}"; do (((16#$capbnd >> i) & 1)) && have="$have cap_${names[$i]}"; done
  have=$(tr ' ' '\n' <<<"$have" | grep . | sort | tr '\n' ' ')
  want=$(prop CapabilityBoundingSet | tr ' ' '\n' | grep . | sort | tr '\n' ' ')
  seen="uid $uids, CapEff $capeff, bounding set $have, NoNewPrivs $nnp (the unit says NoNewPrivileges=$(prop NoNewPrivileges)), Seccomp $seccomp"
  if [ "$uids" = "$uid $uid $uid $uid" ] && [ "$capeff" = 0000000000000000 ] && [ "$have" = "$want" ] &&
    [ "$seccomp" = 2 ]; then
    pass "sandbox of the process" "$seen (kiv is uid $uid)"
  else
    fail "sandbox of the process" "expected uid $uid, no effective capability, the unit's bounding set ($want), a seccomp filter (2); $seen"
  fi
else
  fail "sandbox of the process" "no /proc/$pid/status"
fi
score=$(systemd-analyze security manless.service --no-pager 2>/dev/null | sed -n 's/.*Overall exposure level for manless.service: *//p')
if [ -n "$score" ]; then pass "systemd-analyze security" "$score"; else fail "systemd-analyze security" "no score"; fi
systemd-analyze security manless.service --no-pager >"$H/security.txt" 2>&1

# --- a root step from inside the sandbox: the gate starts NFC's service itself at start-up (the
# back office's feature list has NFC on)
if wait_for 30 systemctl is-active --quiet nfc.service; then
  pass "root step inside the sandbox" "the gate started nfc.service"
else
  # The gate drops what sudo says; sudo under the no-new-privileges flag the process has says it.
  fail "root step inside the sandbox" "nfc.service not started by the gate (process NoNewPrivs $(awk '/^NoNewPrivs:/ {print $2}' "/proc/$pid/status")); sudo with that flag, as kiv: $(setpriv --no-new-privs runuser -u kiv -- sudo -n /usr/bin/systemctl start nfc.service 2>&1 | head -n 1)"
fi
# Nothing else: the sudoers file grants kiv the listed commands only.
if runuser -u kiv -- sudo -n /usr/bin/systemctl start ssh.service 2>/dev/null ||
  runuser -u kiv -- sudo -n /bin/cat /etc/shadow >/dev/null 2>&1 ||
  runuser -u kiv -- sudo -n /usr/bin/mv /etc/hostname /tmp/x 2>/dev/null; then
  fail "sudoers grants nothing else" "an unlisted command ran as root"
else
  pass "sudoers grants nothing else" "$(runuser -u kiv -- sudo -n -l 2>/dev/null | grep -o '/usr/bin/[a-z]*' | wc -l) commands listed for kiv; systemctl start ssh.service, cat /etc/shadow and mv of /etc/hostname refused"
fi

# --- no way from the service user to root through the package's files (docs/security.md, "No
# step as root from the service user"). Nothing of the service manager's, polkit's or the
# package's root side is kiv's to write:
# (A masked unit is a link to /dev/null, which anyone may write: no unit of kiv's.)
writable=$(runuser -u kiv -- find /etc/systemd /lib/systemd /usr/lib/systemd /etc/polkit-1 /usr/share/polkit-1 \
  /usr/lib/manless /etc/manless /etc/sudoers.d -writable ! -lname /dev/null 2>/dev/null | head -n 5 | tr '\n' ' ')
if [ -z "$writable" ]; then
  pass "kiv cannot edit a root unit" "nothing under /etc/systemd, /lib/systemd, polkit's rules, /usr/lib/manless, /etc/manless writable by kiv"
else
  fail "kiv cannot edit a root unit" "writable by kiv: $writable"
fi
# polkit grants the named units and verbs only.
refused=""
for cmd in "start ssh.service" "stop systemd-journald.service" "daemon-reload" "enable nfc.service" "mask nfc.service" \
  "restart manless-frontend-install.service"; do
  # shellcheck disable=SC2086
  if runuser -u kiv -- systemctl --no-ask-password $cmd >/dev/null 2>&1; then refused="$refused [$cmd ran]"; fi
done
if runuser -u kiv -- systemctl --no-ask-password stop nfc.service && runuser -u kiv -- systemctl --no-ask-password start nfc.service &&
  [ -z "$refused" ]; then
  pass "polkit: the named units only" "kiv stopped and started nfc.service; start ssh, stop journald, daemon-reload, enable, mask and other verbs refused"
else
  fail "polkit: the named units only" "expected nfc.service start/stop allowed, the rest refused;$refused"
fi
# Every root step of the front-end installer through its root helper, as the controller does it
# (as kiv, no sudo): a checked file installed into root's folder, the unit from its template,
# enabled, restarted by kiv; a file whose checksum does not match refused, nothing installed.
FE=/home/kiv/Programs/kiv-frontend
spool=/var/spool/manless-frontend
stage() {  # $1: the front-end's text, $2: the checksum to name
  runuser -u kiv -- sh -c 'umask 077; printf "%s" "$1" >"$3/kiv-frontend"; echo "$2" >"$3/kiv-frontend.sha256";
    printf "#!/bin/sh\nexec ./kiv-frontend\n" >"$3/start.sh"' sh "$1" "$2" "$spool"
}
fe_body='#!/bin/sh
exec sleep 600
'
stage "$fe_body" "0000000000000000000000000000000000000000000000000000000000000000"
# (The gate's own installer starts the helper too: whichever run takes the file, it is refused.)
runuser -u kiv -- systemctl --no-ask-password start manless-frontend-install.service 2>/dev/null
refusal=$(journalctl -u manless-frontend-install.service --no-pager 2>/dev/null | grep -o 'front-end install refused kiv-frontend.*' | head -n 1 | cut -c1-160)
if [ -e "$FE/kiv-frontend" ] || [ -z "$refusal" ]; then
  fail "front-end installer refuses a wrong checksum" "installed: $(ls "$FE" 2>&1 | tr '\n' ' '); refusal line: $refusal"
else
  pass "front-end installer refuses a wrong checksum" "$refusal"
fi
stage "$fe_body" "$(printf '%s' "$fe_body" | sha256sum | cut -d' ' -f1)"
if runuser -u kiv -- systemctl --no-ask-password start manless-frontend-install.service &&
  [ "$(stat -c '%U %a' "$FE" "$FE/kiv-frontend" "$FE/start.sh" | sort -u | tr '\n' ' ')" = "root 755 " ] &&
  [ "$(stat -c %U /etc/systemd/system/frontend.service)" = root ] &&
  grep -q "ExecStart=$FE/start.sh" /etc/systemd/system/frontend.service && grep -q "User=kiv" /etc/systemd/system/frontend.service &&
  systemctl is-enabled --quiet frontend.service &&
  runuser -u kiv -- systemctl --no-ask-password --no-block restart frontend.service; then
  # (Queued, not waited for: the unit comes after multi-user.target, which this test's own unit holds back.)
  pass "front-end installer's root steps" "installed root's $FE/kiv-frontend and start.sh (755), frontend.service root's from the template, enabled; kiv's restart accepted (job $(systemctl list-jobs --no-legend frontend.service 2>/dev/null | awk '{print $3}')), run as $(systemctl show -p User --value frontend.service)"
else
  fail "front-end installer's root steps" "$(stat -c '%n %U %a' "$FE" "$FE"/* /etc/systemd/system/frontend.service 2>&1 | tr '\n' ' '); enabled $(systemctl is-enabled frontend.service 2>&1); $(journalctl -u manless-frontend-install.service -n 5 --no-pager 2>&1 | tail -n 3 | tr '\n' ' ')"
fi
systemctl --no-block stop frontend.service 2>/dev/null

# --- the check beside the running unit changes nothing
lost_before=$(grep -c "QR disconnected!" "$WORK"/log_files/* 2>/dev/null | awk -F: '{s += $NF} END {print s + 0}')
check_out=$(cd "$WORK" && runuser -u kiv -- env MANLESS_SIM_DIR="$WORK" ./manless --check 2>&1)
sleep 3
lost_after=$(grep -c "QR disconnected!" "$WORK"/log_files/* 2>/dev/null | awk -F: '{s += $NF} END {print s + 0}')
if grep -q "^OK    controller: running in this working folder" <<<"$check_out" && [ "$lost_before" = "$lost_after" ] &&
  [ "$(prop MainPID)" = "$pid" ] && running; then
  pass "check beside the running unit" "$(tail -n 1 <<<"$check_out"); the gate kept its devices and its process"
else
  fail "check beside the running unit" "expected the running controller seen and left alone; device losses $lost_before -> $lost_after, pid $pid -> $(prop MainPID); $(grep 'controller\|FAIL' <<<"$check_out" | tr '\n' ' ')"
fi

# --- the journal query: the local server's logger route reads journalctl, as the back office's
# journal upload asks it to
. "$WORK/site.env"
today=$(date +%Y-%m-%d)
answer=$(curl -sS --max-time 60 --noproxy '*' -X GET -H 'Content-Type: application/json' \
  -d "{\"date_since\":\"$today\",\"hour_since\":\"00:00:00\",\"date_until\":\"$today\",\"hour_until\":\"23:59:59\",\"tag\":\"all\"}" \
  "$WEB_URL/api/v1/gate/logger" 2>&1)
if grep -q 'CONTROL' <<<"$answer"; then
  pass "journal query" "the logger route answered $(wc -c <<<"$answer") bytes of the unit's journal"
else
  fail "journal query" "expected the unit's journal lines in the answer; $(cut -c1-300 <<<"$answer") (journalctl -u manless.service as kiv: $(runuser -u kiv -- journalctl -u manless.service -n 1 --no-pager 2>&1 | tail -n 1 | cut -c1-120); groups $(id -nG kiv))"
fi

# --- the watchdog kept fed: same process, no restart, for the watch time
left=$((ready_at + GUEST_WATCH - $(date +%s)))
[ "$left" -gt 0 ] && sleep "$left"
if [ "$(prop MainPID)" = "$pid" ] && running && [ "$(prop NRestarts)" = 0 ]; then
  pass "watchdog fed" "same process for ${GUEST_WATCH} s with WatchdogSec $(prop WatchdogUSec), no restart"
else
  fail "watchdog fed" "pid $pid -> $(prop MainPID), restarts $(prop NRestarts), $(prop ActiveState)/$(prop SubState)"
fi

# --- kill -9: started again after RestartSec, no record lost
records() { (cd "$WORK" && find log_deduct log_failed_transaction.csv config.yaml -type f 2>/dev/null | sort | xargs -r md5sum | md5sum); }
rec_before=$(records)
t=$(date +%s)
kill -9 "$pid"
if wait_for 60 sh -c "[ \"\$(systemctl show -p MainPID --value manless)\" != $pid ] && [ \"\$(systemctl show -p ActiveState --value manless)\" = active ]"; then
  pass "restart after kill -9" "running again as pid $(prop MainPID) after $(($(date +%s) - t)) s (RestartSec $(prop RestartUSec)), restarts $(prop NRestarts)"
else
  fail "restart after kill -9" "$(prop ActiveState)/$(prop SubState) after $(($(date +%s) - t)) s"
fi
if [ "$(records)" = "$rec_before" ]; then pass "records kept" "config.yaml and the records unchanged by the kill"; else fail "records kept" "changed"; fi

# --- self-update through the OTA route: the release (a script that marks its start and runs the
# packaged controller) is served on loopback; the gate swaps it in as ./manless, keeps the old one
# as manless_1.30.0, and the unit runs the new one once restarted.
rel=/srv/release
mkdir -p "$rel"
printf '#!/bin/sh\necho "release 1.31.0 started" >>/tmp/manless-release.log\nexec /usr/lib/manless/manless "$@"\n' >"$rel/manless_1.31.0"
printf '1.31.0\nhttp://127.0.0.1:8099/manless_1.31.0\n%s\n' "$(md5sum <"$rel/manless_1.31.0" | cut -d' ' -f1)" >"$rel/version.txt"
busybox httpd -p 127.0.0.1:8099 -h "$rel"
answer=$(curl -sS --max-time 120 --noproxy '*' -H 'Content-Type: application/json' \
  -d '{"ota_url":"http://127.0.0.1:8099/version.txt"}' "$WEB_URL/api/v1/gate/ota" 2>&1)
old_pid=$(prop MainPID)
systemctl restart manless
if wait_for 60 running && cmp -s "$rel/manless_1.31.0" "$WORK/manless" && [ -f "$WORK/manless_1.30.0" ] &&
  wait_for 30 grep -q "release 1.31.0 started" /tmp/manless-release.log && [ "$(prop MainPID)" != "$old_pid" ]; then
  pass "self-update" "the OTA route swapped in 1.31.0 ($(cut -c1-80 <<<"$answer")); manless_1.30.0 kept; the unit runs the new file as pid $(prop MainPID)"
else
  fail "self-update" "OTA answer $(cut -c1-200 <<<"$answer"); ./manless $(cmp -s "$rel/manless_1.31.0" "$WORK/manless" && echo swapped || echo unchanged), manless_1.30.0 $(test -f "$WORK/manless_1.30.0" && echo kept || echo missing), release ran: $(cat /tmp/manless-release.log 2>/dev/null | wc -l), unit $(prop ActiveState)/$(prop SubState)"
fi

# --- the check with the unit stopped, as the guide says
systemctl stop manless
check_out=$(cd "$WORK" && runuser -u kiv -- env MANLESS_SIM_DIR="$WORK" ./manless --check 2>&1)
if [ "$(tail -n 1 <<<"$check_out")" = "all checks passed" ]; then
  pass "check with the unit stopped" "all checks passed ($(grep -c '^OK' <<<"$check_out") items)"
else
  fail "check with the unit stopped" "$(grep '^FAIL' <<<"$check_out" | tr '\n' ' ')"
fi
stop_site

# --- one card exit under the unit: the same folder as an exit gate, the card reader twin on its
# pseudo-terminal (a board's reader is a ttyUSB, ttyACM or ttyAMA; for the twin's tty the test
# allows the pts devices in a drop-in of its own)
printf '[Service]\nDeviceAllow=char-pts rw\n' >/etc/systemd/system/manless.service.d/zz-site-reader.conf
systemctl daemon-reload
rows_before=$(cat "$WORK"/log_deduct/* 2>/dev/null | wc -l)
: >"$H/site-out.out"
runuser -u kiv -- /usr/local/bin/manless-site --dir "$WORK" --gate out --manless /usr/local/bin/manless-unit --demo \
  --no-dashboard >"$H/site-out.out" 2>&1 &
site_pid=$!
if cycle_done "$H/site-out.out"; then
  rows_after=$(cat "$WORK"/log_deduct/* 2>/dev/null | wc -l)
  if [ "$rows_after" -gt "$rows_before" ]; then
    pass "card exit" "card, deduction, settlement row ($rows_before -> $rows_after rows in log_deduct/), gate-out: $(grep 'vehicle |' "$H/site-out.out" | tail -n 1)"
  else
    fail "card exit" "the vehicle went through but no settlement row was written ($rows_before -> $rows_after)"
  fi
else
  fail "card exit" "$(grep 'vehicle |\|did not come up' "$H/site-out.out" | tail -n 3 | tr '\n' ' '); $(journalctl -u manless -n 4 --no-pager | tr '\n' ' ')"
fi
stop_site
systemctl stop manless
rm -f /etc/systemd/system/manless.service.d/zz-site-reader.conf
systemctl daemon-reload

# --- the Pi 5 layout on a real device node: a RAM block device that udev names /dev/gpiomem0, as
# the Pi 5's kernel names its RP1 window; the device tree of the working folder says bcm2712. The
# unit's device list must let the process open that node; the chip twin plays the RP1 behind it.
site_cycle() {
  : >"$H/site2.out"
  runuser -u kiv -- /usr/local/bin/manless-site --dir "$WORK" --gate in --manless /usr/local/bin/manless-unit --demo \
    --no-dashboard >"$H/site2.out" 2>&1 &
  site_pid=$!
  cycle_done "$H/site2.out"
}
modprobe brd rd_nr=1 rd_size=256
# After udev's default rules, which give every block device group disk.
printf 'KERNEL=="ram0", SYMLINK+="gpiomem0", GROUP:="gpio", MODE:="0660"\n' >/etc/udev/rules.d/99-system-test-gpiomem0.rules
udevadm control --reload
udevadm trigger --action=add --sysname-match=ram0
udevadm settle
mkdir -p "$WORK/proc/device-tree" "$WORK/dev"
printf 'raspberrypi,5-model-b\0brcm,bcm2712\0' >"$WORK/proc/device-tree/compatible"
printf 'Raspberry Pi 5 Model B Rev 1.0\0' >"$WORK/proc/device-tree/model"
ln -sfn /dev/gpiomem0 "$WORK/dev/gpiomem0"
chown -R kiv:kiv "$WORK/proc" "$WORK/dev"
cp "$H/manless-rp1-twin" /usr/local/bin/ && chmod 0755 /usr/local/bin/manless-rp1-twin
/usr/local/bin/manless-rp1-twin /dev/gpiomem0 "$WORK" >"$H/twin.out" 2>&1 &
twin_pid=$!
node="$(stat -L -c '%F %t:%T, group %G, mode %a' /dev/gpiomem0 2>&1)"
if site_cycle; then
  pid=$(prop MainPID)
  if grep -q "/dev/ram0" "/proc/$pid/maps"; then
    pass "Pi 5 entry cycle" "the RP1 backend over /dev/gpiomem0 ($node) read loop 1 and pulsed relay 1: $(grep 'vehicle |' "$H/site2.out" | tail -n 1)"
  else
    fail "Pi 5 entry cycle" "the cycle passed, but the process has no mapping of /dev/ram0 ($node)"
  fi
else
  fail "Pi 5 entry cycle" "$node; $(tail -n 3 "$H/site2.out" | tr '\n' ' '); $(journalctl -u manless -n 5 --no-pager | tr '\n' ' ')"
fi
# The same with the unit's old device list (/dev/gpiomem only), the site still up: the device
# policy refuses the window, as it did on every Pi 5 before the list came from the board table.
mkdir -p /etc/systemd/system/manless.service.d
printf '[Service]\nDeviceAllow=\nDeviceAllow=/dev/gpiomem rw\nDeviceAllow=char-usb_device rw\nDeviceAllow=char-alsa rw\n' \
  >/etc/systemd/system/manless.service.d/zz-old-device-list.conf
systemctl daemon-reload
since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl restart manless
if wait_for 30 sh -c "journalctl -u manless --since '$since' --no-pager | grep -q 'gpiomem0: Operation not permitted'"; then
  pass "Pi 5 without its window in the device list" "refused, as before the mend: $(journalctl -u manless --since "$since" --no-pager | grep -m 1 -o 'open [^ ]*gpiomem0: Operation not permitted')"
else
  fail "Pi 5 without its window in the device list" "expected the open of gpiomem0 refused; $(journalctl -u manless --since "$since" -n 8 --no-pager | tr '\n' ' ')"
fi
# That start-up failure ends the process with status 1: the unit starts it again after RestartSec.
n0=$(prop NRestarts)
if wait_for 30 sh -c "[ \$(systemctl show -p NRestarts --value manless) -gt $n0 ]" &&
  journalctl -u manless --since "$since" --no-pager | grep -q 'status=1/FAILURE'; then
  pass "restart after exit status 1" "status=1/FAILURE, then restarted (restarts $n0 -> $(prop NRestarts), RestartSec $(prop RestartUSec))"
else
  fail "restart after exit status 1" "restarts $n0 -> $(prop NRestarts); $(journalctl -u manless --since "$since" -n 4 --no-pager | tr '\n' ' ')"
fi
rm -f /etc/systemd/system/manless.service.d/zz-old-device-list.conf
systemctl daemon-reload
stop_site
systemctl stop manless
kill "$twin_pid" 2>/dev/null

# --- upgrade keeps, purge removes what it should
echo "1,2,3" >>"$WORK/log_failed_transaction.csv"
chown kiv:kiv "$WORK/log_failed_transaction.csv"
keep() { (cd "$WORK" && md5sum config.yaml log_failed_transaction.csv /etc/manless/usb-devices 2>/dev/null | md5sum); }
k=$(keep)
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall /tmp/manless_amd64.deb >>"$H/apt.log" 2>&1
if [ "$(keep)" = "$k" ]; then pass "upgrade keeps" "config.yaml, the records and the device list unchanged"; else fail "upgrade keeps" "changed"; fi
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q manless >>"$H/apt.log" 2>&1
left=""
for f in /etc/manless /etc/udev/rules.d/60-manless.rules /lib/systemd/system/manless.service /usr/lib/manless; do [ -e "$f" ] && left="$left $f"; done
if [ -z "$left" ] && [ -f "$WORK/config.yaml" ] && [ -f "$WORK/log_failed_transaction.csv" ]; then
  pass "purge" "package files gone; config.yaml and the records kept"
else
  fail "purge" "left:$left; config.yaml $(test -f "$WORK/config.yaml" && echo kept || echo gone)"
fi
