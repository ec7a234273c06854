#!/usr/bin/env bash
# Builds the Debian packages (build/package/*.deb) and checks them: the
# manual pages with mandoc -Tlint, the unit with systemd-analyze verify, the
# service's journal fields in a private journald, the unit under a real
# systemd (a fresh Debian 12 booted in a container), the packages with lintian
# (no error, no warning), and an install into a scratch root: the programs
# run there, the unit is enabled and not started, an upgrade keeps an
# administrator's disable, and a purge leaves nothing behind. Exits
# non-zero when anything fails.
#
#   scripts/package.sh           build and check
#   scripts/package.sh --build   build only
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

only_build=0
[ "${1:-}" = "--build" ] && only_build=1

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

# ---- the unit, with the programs and the host's units beside it ----
verify_root=$work/verify
mkdir -p "$verify_root/lib/systemd/system" "$verify_root/bin"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$verify_root"; done
cp -an /lib/systemd/system/. "$verify_root/lib/systemd/system/"
cp /bin/kill "$verify_root/bin/kill"
check "systemd-analyze verify gravelock.service" \
  silent systemd-analyze verify --man=no --root="$verify_root" /lib/systemd/system/gravelock.service
unit=$verify_root/lib/systemd/system/gravelock.service
# verify takes an empty setting as a reset: none is meant here.
check "gravelock.service sets no value empty" bash -c "! grep -nE '^[A-Za-z]+=[[:space:]]*$' '$unit'"
check "gravelock.service runs the installed gravemon on the FHS paths" \
  bash -c "grep -qx 'ExecStart=/usr/sbin/gravemon /L=/var/log/gravelock/GraveMON.LOG \$GRAVEMON_OPTIONS' '$unit' &&
           grep -qx 'WorkingDirectory=/var/lib/gravelock' '$unit' &&
           grep -qx 'EnvironmentFile=-/etc/default/gravelock' '$unit'"
# How exposed the service is, for the record (not a check).
systemd-analyze security --offline=yes --root="$verify_root" gravelock.service 2>/dev/null |
  tail -n 1 || true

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

# ---- install into a scratch root ----
# The root holds what a Debian system has before the package comes: the
# directories systemd and dpkg use, and the libraries the programs load,
# so the programs run inside it.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
  "$root/etc/systemd/system" "$root/var/lib/systemd" "$root/var/log"
libs=$(for p in "$verify_root"/usr/sbin/* "$verify_root"/usr/bin/*; do ldd "$p"; done |
  awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}' | sort -u)
for lib in $libs; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# The dependencies are this machine's own packages, so dpkg checks the
# versions dpkg-shlibdeps asked for against Debian 12's.
deps=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; echo; done |
  sed 's/([^)]*)//g; s/,/ /g' | tr ' ' '\n' | grep . | sort -u)
# shellcheck disable=SC2086
dpkg-query -s $deps >"$root/var/lib/dpkg/status"
listing() {  # every file, link and empty directory of the root but dpkg's records
  (cd "$root" && find . \( -type f -o -type l -o -type d -empty \) | sed 's|^\.||' |
    grep -v '^/var/lib/dpkg/' | sort)
}
before=$(listing)
dpkg_root() { dpkg --root="$root" --log=/dev/null --force-script-chrootless "$@"; }

packages=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done)
programs="/usr/sbin/gravemon /usr/sbin/domainctl /usr/bin/grvkrpt /usr/bin/clrgrvk /usr/bin/killgrvk"
[ -f "$verify_root/usr/bin/gravedesk" ] && programs="$programs /usr/bin/gravedesk"

check "dpkg --root installs $(echo $packages)" dpkg_root -i "${debs[@]}"
for program in $programs; do
  check "$program --help in the root" \
    bash -c "chroot '$root' $program --help | grep -q '^Usage: $(basename $program)'"
done
conffiles=$(dpkg-query --root="$root" -W -f='${Conffiles}' gravelock | awk '{print $1}' | sort | tr '\n' ' ')
check "the files in /etc are conffiles" \
  test "$conffiles" = "/etc/default/gravelock /etc/gravelock/gravelock.conf /etc/logrotate.d/gravelock "
check "the unit is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/gravelock.service"
check "the installed settings file sets nothing" \
  bash -c "! grep -v '^#' '$root/etc/gravelock/gravelock.conf' | grep -q '[^[:space:]]'"

# An upgrade keeps an administrator's disable.
systemctl --root="$root" --quiet disable gravelock.service
check "reinstalling keeps the unit disabled" \
  bash -c "dpkg --root='$root' --log=/dev/null --force-script-chrootless -i '$server_deb' >/dev/null &&
           ! test -e '$root/etc/systemd/system/multi-user.target.wants/gravelock.service'"

# shellcheck disable=SC2086
check "dpkg --root purges $(echo $packages)" dpkg_root --purge $packages
after=$(listing)
check "the purge leaves the root as it was" test "$before" = "$after"
if [ "$before" != "$after" ]; then
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed 's/^/     /' || true
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
