#!/usr/bin/env bash
# The tools trust a pipe served by the service's system account, gravelock,
# as they trust one served by root: the real gravemon runs as that account
# (here uid 65534, which a private copy of /etc/passwd, seen only in a mount
# namespace of this test, also names gravelock), and grvkrpt run by another
# user reports from it. Without the account the same pipe is refused.
# Needs root (setpriv, unshare); exit 77 (skip) otherwise.
#   service_account_test.sh GRAVEMON DOMAINCTL GRVKRPT
set -euo pipefail
gravemon=$1 domainctl=$2 grvkrpt=$3
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null; then
  echo "skipped: needs root, unshare and setpriv"
  exit 77
fi
service_uid=65534 user_uid=33
work=$(mktemp -d /tmp/gravelock-service-account.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf -- "$work"
}
trap cleanup EXIT
chmod 0755 "$work"
mkdir -m 0755 "$work/store" "$work/run"
chown "$service_uid:$service_uid" "$work/store" "$work/run"
as_service() {
  setpriv --reuid=$service_uid --regid=$service_uid --clear-groups \
    env GRAVELOCK_DOMAIN="$work/store/domain.db" GRAVELOCK_RUNDIR="$work/run" GRAVELOCK_CONFIG=/nonexistent "$@"
}
as_service "$domainctl" init --name ACCT >/dev/null
(cd "$work/store" && exec setpriv --reuid=$service_uid --regid=$service_uid --clear-groups \
  env GRAVELOCK_DOMAIN="$work/store/domain.db" GRAVELOCK_RUNDIR="$work/run" GRAVELOCK_CONFIG=/nonexistent \
  "$gravemon" "/L=$work/store/GraveMON.LOG") >"$work/gravemon.out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "Management Pipe Opened" "$work/gravemon.out" && break; sleep 0.1; done
grep -q "Management Pipe Opened" "$work/gravemon.out" || { cat "$work/gravemon.out"; exit 1; }

# The account database the tool sees: the machine's own, or a copy that
# also names uid 65534 gravelock, bind-mounted in a namespace of its own.
cp /etc/passwd "$work/passwd"
grep -q '^gravelock:' "$work/passwd" && { echo "skipped: this machine has a gravelock account"; exit 77; }
echo "gravelock:x:$service_uid:$service_uid::/nonexistent:/usr/sbin/nologin" >>"$work/passwd"
report() {  # PASSWD: grvkrpt as www-data against the pipe
  unshare -m --propagation private bash -c '
    [ "$1" = /etc/passwd ] || mount --bind "$1" /etc/passwd || exit 90
    shift
    exec setpriv --reuid='$user_uid' --regid='$user_uid' --clear-groups "$@"
  ' _ "$1" env GRAVELOCK_RUNDIR="$work/run" GRAVELOCK_CONFIG=/nonexistent "$grvkrpt" 2>&1 || true
}
failed=0
while read -r passwd want; do
  out=$(report "$passwd")
  if ! printf '%s\n' "$out" | grep -q -- "$want"; then
    echo "FAIL with $passwd: wanted \"$want\", got:"
    printf '%s\n' "$out" | head -n 12
    failed=1
  fi
done <<CASES
/etc/passwd The pipe is served by uid $service_uid, neither root nor you: not used
$work/passwd Gravelock Set To Disable Accounts After 5 Failures
CASES
[ "$failed" = 0 ] && echo ok
exit "$failed"
