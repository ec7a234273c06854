#!/usr/bin/env bash
# gravelock.service under a real systemd: a fresh Debian 12 made by
# mmdebstrap, the package installed there with apt-get as the README says,
# an embedded domain made with domainctl, then the container booted with
# systemd-nspawn. Inside, once the system is up, the unit is started and
# checked: ready only with the pipe open, an account disabled after its
# failures, the journal fields, reload (SIGHUP) keeping the service, a
# killed service restarted, the host backend locking and unlocking a real
# account through usermod, a failed start retried, an orderly stop. The
# container powers off and the results are read back.
#
#   packaging/boot_test.sh DEB...
# Exits 0 when every check inside passed.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 DEB..." >&2; exit 2; }

work=$(mktemp -d /tmp/gravelock-boot.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root

# Only what booting needs (systemd, dbus) and the test's certificates
# (openssl): no procps, so a unit that leans on its /bin/kill fails here.
mmdebstrap --quiet --variant=apt --include=systemd,systemd-sysv,dbus,openssl \
  bookworm "$root" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -n 20 "$work/mmdebstrap.log" >&2; exit 1; }
for deb in "$@"; do cp "$deb" "$root/root/"; done
cp /etc/resolv.conf "$root/etc/resolv.conf"

# As the README says, in the new system (a chroot; systemd is not running
# there yet).
cat >"$root/root/install.sh" <<'EOF'
set -e
export DEBIAN_FRONTEND=noninteractive
cd /root
apt-get update -qq
apt-get install -y -qq ./gravelock_*.deb >/root/apt.log 2>&1 || { tail -n 20 /root/apt.log; exit 1; }
domainctl init --name OFFICE >/dev/null
domainctl user add bob >/dev/null
# A CA, the service's certificate and root's client certificate, for
# management over the network.
tls=/etc/gravelock/tls
mkdir -p "$tls"
cd "$tls"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -subj /CN=check-ca -days 2 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
printf 'extendedKeyUsage=clientAuth\n' >client.ext
for name in server client; do
  cn=localhost; [ "$name" = client ] && cn=root
  openssl req -new $ec -keyout $name.key -out $name.csr -subj /CN=$cn 2>/dev/null
  openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -set_serial ${#name} -days 2 \
    -out $name.crt -extfile $name.ext 2>/dev/null
done
chmod 0600 ./*.key
# The service's key is read by the account gravelock.service runs as.
chown gravelock server.key
cd /root
# A short watch period, so the checks need not wait long.
sed -i 's|^GRAVEMON_OPTIONS=.*|GRAVEMON_OPTIONS="/E=3 /W=10"|' /etc/default/gravelock
# Configured: enabled for the next boot, as the README says.
systemctl enable gravelock.service 2>/dev/null
EOF
unshare -m bash -c "mount -t proc proc '$root/proc' && chroot '$root' bash /root/install.sh"

# What runs inside the booted container.
cat >"$root/root/check.sh" <<'EOF'
#!/bin/bash
out=/root/result.txt
: >"$out"
check() {  # name command...
  local name=$1; shift
  echo "== $name" >>/root/check.log
  if "$@" >>/root/check.log 2>&1; then echo "ok   $name" >>"$out"; else echo "FAIL $name" >>"$out"; fi
}
wait_until() {  # seconds command...
  local limit=$1; shift
  for _ in $(seq $((limit * 5))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}
check "the unit is enabled" systemctl is-enabled gravelock.service
check "the unit starts" systemctl start gravelock.service
check "it is active once ready" bash -c 'test "$(systemctl show -p ActiveState --value gravelock.service)" = active'
check "ready means the pipe is open" test -S /run/gravelock/PIPE/GMANAGE
check "its status text" bash -c 'test "$(systemctl show -p StatusText --value gravelock.service)" = "Watching the audit trail"'
check "the watchdog is on" bash -c 'test "$(systemctl show -p WatchdogUSec --value gravelock.service)" = 3min'
check "grvkrpt reaches it" bash -c 'grvkrpt | grep -q "Gravelock Set To Disable Accounts After 3 Failures"'
check "grvkrpt reaches it for a user who is not root" bash -c \
  'setpriv --reuid=65534 --regid=65534 --clear-groups grvkrpt | grep -q "Gravelock Set To Disable Accounts After 3 Failures"'
check "the embedded domain's service runs as gravelock, with no capability" bash -c \
  'test "$(stat -c %U "/proc/$(systemctl show -p MainPID --value gravelock.service)")" = gravelock &&
   test "$(systemctl show -p CapabilityBoundingSet --value gravelock.service)" = ""'
check "its store and log are the account's, the log 0640 in a 0750 directory of the group adm" bash -c \
  'test "$(stat -c "%U" /var/lib/gravelock/domain.db)" = gravelock &&
   test "$(stat -c "%a %U:%G" /var/log/gravelock/GraveMON.LOG)" = "640 gravelock:adm" &&
   test "$(stat -c "%a %G" /var/log/gravelock)" = "750 adm"'
# The store is the service's account's now: changes are made as that
# account, as the README says.
for _ in 1 2 3; do
  runuser -u gravelock -- env GRAVELOCK_DOMAIN=/var/lib/gravelock/domain.db \
    domainctl audit fail bob --from WKS07 >/dev/null
done
check "bob is disabled" wait_until 40 bash -c 'domainctl user show bob | grep -q "disabled: yes"'
check "the log file has the disable" grep -q "User Account bob Disabled, 3 Errors" /var/log/gravelock/GraveMON.LOG
check "the journal tells bob's story" bash -c '
  journalctl GRAVELOCK_USER=bob -o cat --no-pager; journalctl -u gravelock -p warning -o cat --no-pager
  test "$(journalctl GRAVELOCK_USER=bob -o cat --no-pager | tail -n 1)" = "User Account bob Disabled, 3 Errors" &&
  journalctl GRAVELOCK_USER=bob GRAVELOCK_COMPUTER=WKS07 -o cat --no-pager | grep -q "Password Error By bob on WKS07" &&
  test "$(journalctl -u gravelock -p warning -o cat --no-pager)" = "User Account bob Disabled, 3 Errors"'
pid=$(systemctl show -p MainPID --value gravelock.service)
# The logrotate convention: the log moved away, a reload opens a new one.
check "reload keeps the service and opens a new log" bash -c "
  mv /var/log/gravelock/GraveMON.LOG /var/log/gravelock/GraveMON.LOG.1 &&
  systemctl reload gravelock.service &&
  for i in \$(seq 50); do grep -q 'Log File Reopened' /var/log/gravelock/GraveMON.LOG 2>/dev/null && break; sleep 0.2; done &&
  grep -q 'Log File Reopened' /var/log/gravelock/GraveMON.LOG &&
  test \"\$(stat -c '%a %G' /var/log/gravelock/GraveMON.LOG)\" = '640 adm' &&
  test \"\$(systemctl show -p MainPID --value gravelock.service)\" = $pid"
check "a killed service is started again" bash -c "kill -9 $pid &&
  for i in \$(seq 100); do
    n=\$(systemctl show -p MainPID --value gravelock.service)
    [ \"\$n\" != 0 ] && [ \"\$n\" != $pid ] && systemctl is-active -q gravelock.service && exit 0
    sleep 0.2
  done; exit 1"
# Management over the network: the service listens on loopback with TLS.
cat >/etc/gravelock/gravelock.conf <<'CONF'
remote_listen = 127.0.0.1
remote_certificate = /etc/gravelock/tls/server.crt
remote_key = /etc/gravelock/tls/server.key
remote_client_ca = /etc/gravelock/tls/ca.crt
CONF
check "it listens on the network" systemctl restart gravelock.service
systemctl is-active -q gravelock.service || journalctl -u gravelock -n 12 -o cat --no-pager >>/root/check.log
check "grvkrpt reaches it over TLS" bash -c '
  out=$(GRAVELOCK_CLIENT_CERT=/etc/gravelock/tls/client.crt GRAVELOCK_CLIENT_KEY=/etc/gravelock/tls/client.key \
        GRAVELOCK_CLIENT_CA=/etc/gravelock/tls/ca.crt grvkrpt "\\\\127.0.0.1")
  printf "%s\n" "$out" | head -n 12
  printf "%s\n" "$out" | grep -q "Gravelock Set To Disable Accounts After 3 Failures"'

# The host backend: after a daemon-reload the generator's drop-in gives the
# unit root, a writable /etc and CAP_CHOWN; a real account locked and
# unlocked by usermod.
useradd carol && echo 'carol:Carol-pw-1' | chpasswd
: >/var/log/gvcheck-auth.log
cat >/etc/gravelock/gravelock.conf <<'CONF'
backend = host
audit_source = file
audit_log = /var/log/gvcheck-auth.log
# the full lock (expired too): what is checked below
lock_method = full
CONF
systemctl daemon-reload
check "the host backend starts" systemctl restart gravelock.service
check "the host backend runs as root with CAP_CHOWN and CAP_AUDIT_WRITE, its log 0640 root:adm" bash -c \
  'test "$(stat -c %U "/proc/$(systemctl show -p MainPID --value gravelock.service)")" = root &&
   test "$(systemctl show -p CapabilityBoundingSet --value gravelock.service)" = "cap_chown cap_audit_write" &&
   test "$(stat -c "%a %U:%G" /var/log/gravelock/GraveMON.LOG)" = "640 root:adm"'
for port in 40001 40002 40003; do
  echo "Failed password for carol from 10.0.0.7 port $port ssh2" >>/var/log/gvcheck-auth.log
done
check "carol is locked and expired" wait_until 40 bash -c \
  'passwd -S carol | grep -q " L " && chage -l carol | grep -q "^Account expires.*1970"'
check "clrgrvk unlocks carol" bash -c 'clrgrvk >/dev/null &&
  for i in $(seq 50); do passwd -S carol | grep -q " P " && exit 0; sleep 0.2; done; exit 1'
# Back to the embedded domain: the drop-in goes with the next daemon-reload.
: >/etc/gravelock/gravelock.conf
systemctl daemon-reload
check "the embedded domain again runs as gravelock" bash -c 'systemctl restart gravelock.service &&
  test "$(stat -c %U "/proc/$(systemctl show -p MainPID --value gravelock.service)")" = gravelock &&
  test "$(stat -c %U /var/lib/gravelock/domain.db)" = gravelock'
# A start-up that fails ends with its code, and systemd tries again.
echo "no_such_key = 1" >/etc/gravelock/gravelock.conf
check "a bad settings file fails the start" bash -c '! systemctl restart gravelock.service'
check "the journal has why, at err" bash -c \
  'journalctl -u gravelock -p err -o cat --no-pager | grep -q "settings file /etc/gravelock/gravelock.conf:1: unknown key"'
check "with a non-zero exit code, and systemd tries again" bash -c '
  test "$(systemctl show -p ExecMainStatus --value gravelock.service)" != 0 &&
  n=$(systemctl show -p NRestarts --value gravelock.service) &&
  for i in $(seq 60); do
    [ "$(systemctl show -p NRestarts --value gravelock.service)" -gt "$n" ] && exit 0; sleep 0.2
  done; exit 1'
: >/etc/gravelock/gravelock.conf
systemctl reset-failed gravelock.service
check "a good settings file starts it again" systemctl restart gravelock.service
check "it stops in order" bash -c 'systemctl stop gravelock.service &&
  test "$(tail -n 1 /var/log/gravelock/GraveMON.LOG | cut -c21- | tr -d "\r")" = "Gravelock Terminated"'
systemd-analyze security gravelock.service --no-pager 2>/dev/null | tail -n 1 >>/root/check.log || true
echo done >>"$out"
systemctl poweroff
EOF
chmod +x "$root/root/check.sh"
cat >"$root/etc/systemd/system/gravelock-check.service" <<'EOF'
[Unit]
Description=Checks of gravelock.service
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/root/check.sh
[Install]
WantedBy=multi-user.target
EOF
ln -s /etc/systemd/system/gravelock-check.service \
  "$root/etc/systemd/system/multi-user.target.wants/gravelock-check.service"

timeout 300 systemd-nspawn --quiet --keep-unit --register=no --private-network -D "$root" --boot \
  >"$work/boot.log" 2>&1 || true
cat "$root/root/result.txt" 2>/dev/null || true
if ! grep -qx done "$root/root/result.txt" 2>/dev/null || grep -q '^FAIL' "$root/root/result.txt"; then
  echo "boot_test: the checks in the container did not all pass; its output:" >&2
  tail -n 40 "$root/root/check.log" >&2 2>/dev/null || tail -n 40 "$work/boot.log" >&2
  exit 1
fi
