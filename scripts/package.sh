#!/usr/bin/env bash
# Builds the Debian packages (build/package/*.deb, with Debian's hardening
# flags) and checks them: the manual pages with mandoc -Tlint, lintian (no
# error, no warning, no hardening missing), the service's journal fields in
# a private journald, the unit under a real systemd (a fresh Debian 12
# booted in a container, without procps), and an install into a Debian 12
# root that holds only the packages' declared dependencies: the programs
# run there, the unit is not enabled until configured, upgrades keep the
# administrator's choice, an upgrade from the first layout keeps a locked
# account and its restore data, a purge enables that account again with its
# own expiry (or is refused when it cannot), a purge leaves nothing behind,
# and systemd-analyze verify accepts the unit there. Exits non-zero when
# anything fails.
#
#   scripts/package.sh           build and check
#   scripts/package.sh --build   build only
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

only_build=0
[ "${1:-}" = "--build" ] && only_build=1

# Configured every time, so the preset's hardening flags always apply.
cmake --preset package >/dev/null
scripts/build.sh package
rm -f build/package/*.deb
(cd build/package && cpack -G DEB >/dev/null)
debs=(build/package/*.deb)
server_deb=build/package/gravelock_2.0_amd64.deb
[ -f "$server_deb" ] || { echo "package: $server_deb was not made" >&2; exit 1; }
printf 'package: %s\n' "${debs[@]}"
[ "$only_build" = 1 ] && exit 0

passed=0
failed=0
check() {  # name command...: runs the command, counts it, shows its output when it fails
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    printf '%s\n' "$out" | sed 's/^/     /'
  fi
}
# Fails when the command fails or prints anything.
silent() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out"; return 1; }
  [ -z "$out" ] || { printf '%s\n' "$out"; return 1; }
}

work=$(mktemp -d /tmp/gravelock-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---- manual pages ----
for page in packaging/man/*.[158]; do
  check "mandoc -Tlint $(basename "$page")" silent mandoc -Tlint -W warning "$page"
done

# ---- the unit ----
unpacked=$work/unpacked
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$unpacked"; done
unit=$unpacked/lib/systemd/system/gravelock.service
# verify takes an empty setting as a reset: none is meant here but the
# empty capability set.
check "gravelock.service sets no value empty" \
  bash -c "! grep -nE '^[A-Za-z]+=[[:space:]]*$' '$unit' | grep -v ':CapabilityBoundingSet=$'"
check "gravelock.service runs the installed gravemon on the FHS paths" \
  bash -c "grep -qx 'ExecStart=/usr/sbin/gravemon /L=/var/log/gravelock/GraveMON.LOG \$GRAVEMON_OPTIONS' '$unit' &&
           grep -qx 'WorkingDirectory=/var/lib/gravelock' '$unit' &&
           grep -qx 'EnvironmentFile=-/etc/default/gravelock' '$unit'"
check "gravelock.service runs as gravelock with no capability and no writable /etc" \
  bash -c "grep -qx 'User=gravelock' '$unit' && grep -qx 'CapabilityBoundingSet=' '$unit' &&
           ! grep -q '^ReadWritePaths=.*/etc' '$unit'"

# ---- hardening: Debian's flags, as lintian sees them ----
hardening() {
  local out
  out=$(lintian -I --tags hardening-no-relro,hardening-no-fortify-functions,hardening-no-bindnow,hardening-no-pie "$1" 2>&1 |
    grep -v '^running with root privileges is not recommended!$' || true)
  [ -z "$out" ] || { printf '%s\n' "$out"; return 1; }
}
for deb in "${debs[@]}"; do
  check "lintian finds no hardening missing in $(basename "$deb")" hardening "$deb"
done

# ---- log rotation ----
check "logrotate reads packaging/gravelock.logrotate" \
  bash -c "out=\$(logrotate --debug --state '$work/logrotate.state' packaging/gravelock.logrotate 2>&1) &&
           ! printf '%s\n' \"\$out\" | grep -qi 'error'"

# ---- the journal: gravemon's lines with their fields in a real journald ----
check "journalctl GRAVELOCK_USER=bob tells bob's story" \
  timeout 120 unshare -m packaging/journal_test.sh build/package

# ---- the unit under a real systemd: a fresh Debian 12 in a container ----
check "gravelock.service under systemd in a fresh Debian 12" \
  timeout 600 packaging/boot_test.sh "${debs[@]}"

# ---- lintian ----
# CI runs as root, which lintian remarks on; that remark is no finding.
lint() {
  local out rc=0
  out=$(lintian --fail-on error,warning "$1" 2>&1) || rc=$?
  out=$(printf '%s\n' "$out" | grep -v '^running with root privileges is not recommended!$' || true)
  [ -z "$out" ] || printf '%s\n' "$out"
  [ "$rc" -eq 0 ] && [ -z "$out" ]
}
for deb in "${debs[@]}"; do
  check "lintian $(basename "$deb")" lint "$deb"
done

# ---- a Debian 12 root holding only what the packages declare ----
# mmdebstrap's minbase (the essential packages and apt) and the packages'
# Depends; nothing is copied from this machine, so a program, a unit line
# or a maintainer script that leans on anything else fails here.
root=$work/root
deps=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; echo; done |
  sed 's/([^)]*)//g; s/,/ /g' | tr ' ' '\n' | grep . | sort -u | paste -sd, -)
if ! mmdebstrap --quiet --variant=minbase --include="$deps" bookworm "$root" >"$work/mmdebstrap.log" 2>&1; then
  tail -n 20 "$work/mmdebstrap.log"
  echo "package: cannot make the Debian 12 root"
  exit 1
fi
mkdir -p "$root/root/debs"
cp "${debs[@]}" "$root/root/debs/"
in_root() {  # command...: runs inside the root, with /proc
  unshare -m --propagation private sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" "$@"
}
# An account with an expiry of its own, and the sshd log the host backend
# reads, made before the listing: they are the machine's, not the package's.
in_root useradd -e 2030-01-01 carol
echo 'carol:Carol-pw-1' | in_root chpasswd
: >"$root/var/log/gvcheck-auth.log"
listing() {  # every file, link and empty directory of the root but dpkg's records and /run
  (cd "$root" && find . \( -type f -o -type l -o -type d -empty \) | sed 's|^\.||' |
    grep -v -e '^/var/lib/dpkg/' -e '^/var/log/dpkg\.log$' -e '^/var/cache/debconf/' \
      -e '^/root/debs' -e '^/proc' -e '^/tmp/' -e '^/run/' | sort)
}
before=$(listing)

packages=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done)
in_debs=$(for deb in "${debs[@]}"; do echo "/root/debs/$(basename "$deb")"; done)
programs="/usr/sbin/gravemon /usr/sbin/domainctl /usr/bin/grvkrpt /usr/bin/clrgrvk /usr/bin/killgrvk /usr/bin/grvkctl /usr/sbin/gravereplay"
[ -f "$unpacked/usr/bin/gravedesk" ] && programs="$programs /usr/bin/gravedesk"

# shellcheck disable=SC2086
check "dpkg installs $(echo $packages)" in_root dpkg -i $in_debs
for program in $programs; do
  check "$program --help in the root" \
    bash -c "chroot '$root' $program --help | grep -q '^Usage: $(basename $program)'"
done
# The modules gravemon loads only when a setting asks (remote_listen, a
# Samba backend, metrics_listen) are installed, and their libraries are in the declared
# dependencies.
for module in libgrvkremote.so libgrvkldap.so libgrvkmetrics.so; do
  check "$module is installed and finds its libraries in the root" bash -c "
    path=\$(cd '$root' && ls usr/lib/*/gravelock/$module) &&
    out=\$(chroot '$root' ldd /\$path) && ! grep -q 'not found' <<<\"\$out\""
done
# The journal reader is loaded by name when a journal is read: the library
# is there, and gravemon itself does not need it.
check "libsystemd.so.0 is in the root, and gravemon does not link it" bash -c "
  ls '$root'/usr/lib/*/libsystemd.so.0 >/dev/null &&
  ! chroot '$root' ldd /usr/sbin/gravemon | grep -q libsystemd"
conffiles=$(dpkg-query --root="$root" -W -f='${Conffiles}' gravelock | awk '{print $1}' | sort | tr '\n' ' ')
check "the files in /etc are conffiles" \
  test "$conffiles" = "/etc/default/gravelock /etc/gravelock/gravelock.conf /etc/logrotate.d/gravelock "
wants=$root/etc/systemd/system/multi-user.target.wants/gravelock.service
check "the unit is not enabled before it is configured" test ! -e "$wants"
check "the installed settings file sets nothing" \
  bash -c "! grep -v '^#' '$root/etc/gravelock/gravelock.conf' | grep -q '[^[:space:]]'"
check "the log directory is 0750 root:adm, the layout 3, the account gravelock made" \
  bash -c "test \"\$(stat -c '%a %U:%G' '$root/var/log/gravelock')\" = '750 root:adm' &&
           test \"\$(cat '$root/var/lib/gravelock/layout')\" = 3 &&
           grep -q '^gravelock:x:[0-9]*:[0-9]*:[^:]*:/nonexistent:/usr/sbin/nologin$' '$root/etc/passwd'"

# Upgrades keep what the administrator chose: enabled or disabled.
for choice in enable disable; do
  systemctl --root="$root" --quiet "$choice" gravelock.service
  want=present; [ "$choice" = disable ] && want=absent
  check "an upgrade keeps the unit ${choice}d" \
    bash -c "chroot '$root' dpkg -i /root/debs/gravelock_2.0_amd64.deb >/dev/null &&
             if [ $want = present ]; then test -L '$wants'; else test ! -e '$wants'; fi"
done

# ---- the host backend's locked account through an upgrade and a purge ----
cat >"$root/etc/gravelock/gravelock.conf" <<'CONF'
backend = host
audit_source = file
audit_log = /var/log/gvcheck-auth.log
# the full lock (expired too): what is checked below
lock_method = full
CONF
gravemon_in_root() {  # a gravemon in the root, until its pipe is open
  in_root sh -c 'cd /var/lib/gravelock && exec gravemon /E=3 /W=10 /L=/var/log/gravelock/GraveMON.LOG' \
    >"$work/gravemon.out" 2>&1 &
  gravemon_pid=$!
  for _ in $(seq 100); do
    grep -q "Management Pipe Opened" "$work/gravemon.out" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$work/gravemon.out"
  return 1
}
stop_gravemon() {
  in_root killgrvk >/dev/null 2>&1 || true
  for _ in $(seq 50); do kill -0 "$gravemon_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$gravemon_pid" 2>/dev/null || true
  wait "$gravemon_pid" 2>/dev/null || true
}
expires() { in_root chage -l carol | sed -n 's/^Account expires[[:space:]]*:[[:space:]]*//p'; }
lock_carol() {
  gravemon_in_root || return 1
  for port in 40001 40002 40003; do
    echo "Failed password for carol from 10.0.0.7 port $port ssh2" >>"$root/var/log/gvcheck-auth.log"
  done
  for _ in $(seq 100); do [ "$(expires)" = "Jan 02, 1970" ] && break; sleep 0.1; done
  stop_gravemon
  [ "$(expires)" = "Jan 02, 1970" ] && in_root passwd -S carol | grep -q ' L ' &&
    grep -q '^carol ' "$root/var/lib/gravelock/host/restore"
}
check "the host backend locks carol (expired, restore kept)" lock_carol

# An upgrade from the first layout (logs 0644 root:root, no layout file)
# keeps carol locked, the restore data and the service's state as they
# were, and the new programs resume from them.
state_dir=$root/var/lib/gravelock/host
rm -f "$root/var/lib/gravelock/layout"
chmod 0755 "$root/var/log/gravelock" && chgrp root "$root/var/log/gravelock"
chmod 0644 "$root/var/log/gravelock/GraveMON.LOG" && chgrp root "$root/var/log/gravelock/GraveMON.LOG"
saved=$(cd "$state_dir" && sha256sum restore gravemon.state)
upgrade_keeps_state() {
  chroot "$root" dpkg -i /root/debs/gravelock_2.0_amd64.deb >/dev/null || return 1
  [ "$(cd "$state_dir" && sha256sum restore gravemon.state)" = "$saved" ] || { echo "state changed"; return 1; }
  [ "$(expires)" = "Jan 02, 1970" ] || { echo "carol expires $(expires)"; return 1; }
  [ "$(stat -c '%a %U:%G' "$root/var/log/gravelock/GraveMON.LOG")" = "640 root:adm" ] || { echo "log mode"; return 1; }
  [ "$(stat -c '%a %G' "$root/var/log/gravelock")" = "750 adm" ] || { echo "log directory mode"; return 1; }
  [ "$(cat "$root/var/lib/gravelock/layout")" = 3 ] || return 1
  gravemon_in_root || return 1
  grep -q "Start: State Resumed, 1 Records" "$work/gravemon.out" || { cat "$work/gravemon.out"; stop_gravemon; return 1; }
  stop_gravemon
}
check "an upgrade from the first layout keeps carol locked and her restore data" upgrade_keeps_state

# An upgrade from layout 2 of an embedded domain that listens on the
# network: its TLS key, root's and 0600, becomes the service account's,
# which runs gravelock.service now; the host backend's key stays root's.
key_follows_account() {
  local conf=$root/etc/gravelock/gravelock.conf owner want rc=0
  for backend in embedded host; do
    : >"$root/etc/gravelock/tls.key" && chmod 0600 "$root/etc/gravelock/tls.key"
    chown root "$root/etc/gravelock/tls.key"
    printf 'backend = %s\nremote_key = /etc/gravelock/tls.key\n' "$backend" >"$conf"
    echo 2 >"$root/var/lib/gravelock/layout"
    chroot "$root" dpkg -i /root/debs/gravelock_2.0_amd64.deb >/dev/null || { rc=1; break; }
    owner=$(stat -c %u "$root/etc/gravelock/tls.key")
    want=0; [ "$backend" = embedded ] && want=$(chroot "$root" id -u gravelock)
    [ "$owner" = "$want" ] || { echo "$backend: the key is uid $owner's, not uid $want's"; rc=1; break; }
  done
  rm -f "$root/etc/gravelock/tls.key"
  return "$rc"
}
cp "$root/etc/gravelock/gravelock.conf" "$work/host.conf"
check "an upgrade from layout 2 gives an embedded service's TLS key to its account" key_follows_account
cp "$work/host.conf" "$root/etc/gravelock/gravelock.conf"

# A removal that cannot enable carol (the service's state is gone, so
# nothing says she is its own) is refused, with the reason; with the state
# back, the purge enables her with her own expiry again.
# shellcheck disable=SC2086
[ -n "$(echo $packages | tr ' ' '\n' | grep -v '^gravelock$')" ] &&
  check "dpkg purges gravelock-console" in_root dpkg --purge gravelock-console
mv "$state_dir/gravemon.state" "$work/gravemon.state"
check "a purge that cannot enable carol is refused, and says why" bash -c "
  ! chroot '$root' dpkg --purge gravelock >'$work/refused.out' 2>&1 &&
  grep -q 'accounts the service disabled are still disabled' '$work/refused.out' &&
  test \"\$(dpkg-query --root='$root' -W -f='\${Status}' gravelock)\" != 'not-installed' &&
  test -s '$state_dir/restore'"
# (Gone with the package, when the refusal failed.)
cp -p "$work/gravemon.state" "$state_dir/gravemon.state" 2>/dev/null || true
check "a purge enables carol with her own expiry" bash -c "
  chroot '$root' dpkg --purge gravelock >'$work/purge.out' 2>&1 || { cat '$work/purge.out'; exit 1; }
  test \"\$(chroot '$root' chage -l carol | sed -n 's/^Account expires[[:space:]]*:[[:space:]]*//p')\" = 'Jan 01, 2030' &&
  chroot '$root' passwd -S carol | grep -q ' P '"
after=$(listing)
check "the purge leaves the root as it was" test "$before" = "$after"
if [ "$before" != "$after" ]; then
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed 's/^/     /' || true
fi

# ---- the unit in that root ----
# shellcheck disable=SC2086
in_root dpkg -i $in_debs >/dev/null
mkdir -p "$root/lib/systemd/system"
cp -an /lib/systemd/system/*.target /lib/systemd/system/*.socket "$root/lib/systemd/system/"
# The generator, run in the root as systemd runs it: a drop-in with the
# host backend's rights for "backend = host", nothing for any other.
generator=/lib/systemd/system-generators/gravelock-generator
dropin=$root/etc/systemd/system/gravelock.service.d/50-host-backend.conf
generate() {  # SETTINGS: the generator's drop-in into the root's /etc/systemd/system
  printf '%s' "$1" >"$root/etc/gravelock/gravelock.conf"
  rm -rf "$root/etc/systemd/system/gravelock.service.d"
  chroot "$root" "$generator" /etc/systemd/system /etc/systemd/system /etc/systemd/system
}
for settings in '' $'backend = embedded\n'; do
  generate "$settings"
  check "the generator gives no drop-in for settings \"${settings%$'\n'}\"" test ! -e "$dropin"
done
for config in embedded host samba; do
  settings=""; [ "$config" != embedded ] && settings=$'audit_source = file\nbackend = '"$config"$'\n'
  generate "$settings"
  check "systemd-analyze verify gravelock.service, $config backend" \
    silent systemd-analyze verify --man=no --root="$root" /lib/systemd/system/gravelock.service
  # How exposed the service is, for the record (not a check).
  printf '     %s backend: ' "$config"
  systemd-analyze security --offline=yes --root="$root" gravelock.service 2>/dev/null | tail -n 1 || echo
done
samba_dropin=${dropin%/*}/50-samba-backend.conf
check "with backend = samba the generator gives the group systemd-journal, nothing else" \
  bash -c "grep -qx 'SupplementaryGroups=systemd-journal' '$samba_dropin' &&
           test \"\$(grep -vc '^#' '$samba_dropin')\" = 2 && test ! -e '$dropin'"
generate $'audit_source = file\nbackend = host\n'
check "with backend = host the generator gives root, /etc, CAP_CHOWN, CAP_AUDIT_WRITE, AF_NETLINK" \
  bash -c "grep -qx 'User=root' '$dropin' && grep -qx 'ReadWritePaths=/etc' '$dropin' &&
           grep -qx 'CapabilityBoundingSet=CAP_CHOWN CAP_AUDIT_WRITE' '$dropin' &&
           grep -qx 'RestrictAddressFamilies=AF_NETLINK' '$dropin'"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
