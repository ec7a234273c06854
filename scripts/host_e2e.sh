#!/usr/bin/env bash
# The host backend end to end, for real, as root, on loopback only: a
# private sshd on 127.0.0.1 and a free port writing an -E log, real test
# accounts with unique names, gravemon on the host backend with /E=3 /F=1,
# and sshpass as the attacker. It runs in a mount namespace of its own
# with /etc as an overlay whose writes go to its work directory, so the
# accounts it makes and locks are in copies: it never touches the
# machine's own sshd, PAM settings or account files, and removes
# everything it made, also when it fails (trap).
# Usage: scripts/host_e2e.sh [build dir] (default build/debug)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/debug}")
if [ "$(id -u)" -ne 0 ]; then echo "host e2e: needs root; not run"; exit 0; fi
# Into a mount namespace of its own (exec keeps the pid, which marks it),
# and never on without one: the overlay must not reach the machine's /etc.
if [ "${GRAVELOCK_HOST_E2E_NS:-}" != "$$" ]; then
  exec unshare -m --propagation private env GRAVELOCK_HOST_E2E_NS=$$ "$0" "$bin"
fi
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink "/proc/$PPID/ns/mnt")" ]; then
  echo "host e2e: not in a mount namespace of its own; not run" >&2
  exit 1
fi
for tool in /usr/sbin/sshd sshpass ssh-keygen useradd userdel chpasswd chage; do
  command -v "$tool" >/dev/null || { echo "host e2e: $tool missing (scripts/setup.sh)"; exit 1; }
done

work=$(mktemp -d /tmp/gvk-host-XXXXXX)
chmod 755 "$work"
mkdir "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
tag=$(printf '%05d%04x' $$ $((RANDOM)))
user="gvkh$tag"     # watched and locked (13 characters)
exempt="gvkx$tag"   # in never_lock
full="gvkf$tag"     # locked with lock_method = full
pw="Pw-$tag-ok"
sshd_pid=""
nopam_pid=""
gm_pid=""
made_run_sshd=0

cleanup() {
  local rc=$?
  set +e
  [ -n "$gm_pid" ] && kill -TERM "$gm_pid" 2>/dev/null && wait "$gm_pid" 2>/dev/null
  [ -n "$sshd_pid" ] && kill -TERM "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  [ -n "$nopam_pid" ] && kill -TERM "$nopam_pid" 2>/dev/null && wait "$nopam_pid" 2>/dev/null
  [ "$made_run_sshd" = 1 ] && rmdir /run/sshd 2>/dev/null
  if [ $rc -ne 0 ]; then
    echo "host e2e: FAILED; the logs:"
    tail -n 40 "$work/gravemon.out" 2>/dev/null
    tail -n 20 "$work/sshd.log" 2>/dev/null
  fi
  umount -l /etc  # the accounts made here go with it
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() { echo "host e2e: $*" >&2; exit 1; }
step() { echo "host e2e: $*"; }

# Accounts: no home, no subordinate ids, a real password and expiry day.
for u in "$user" "$exempt" "$full"; do
  useradd -M -N -d "$work/home" -s /bin/sh -K SUB_UID_COUNT=0 -K SUB_GID_COUNT=0 "$u"
  echo "$u:$pw" | chpasswd
  chage -E 2099-01-01 "$u"
done
root_before=$(passwd -S root | cut -d' ' -f2)

# The private sshd.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey"
ssh-keygen -q -t ed25519 -N '' -f "$work/id"
mkdir "$work/keys"
for u in "$user" "$full"; do cp "$work/id.pub" "$work/keys/$u"; chmod 644 "$work/keys/$u"; done
cat > "$work/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $work/hostkey
PidFile $work/sshd.pid
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile $work/keys/%u
StrictModes no
MaxAuthTries 1
PermitRootLogin no
LogLevel INFO
CONF
if [ ! -d /run/sshd ]; then mkdir -m 755 /run/sshd; made_run_sshd=1; fi
: > "$work/sshd.log"
/usr/sbin/sshd -D -e -E "$work/sshd.log" -f "$work/sshd_config" &
sshd_pid=$!

# gravemon on the host backend.
cat > "$work/gravelock.conf" <<CONF
backend = host
audit_source = file
audit_log = $work/sshd.log
state_directory = $work/state
never_lock = root, $exempt
CONF
export GRAVELOCK_CONFIG="$work/gravelock.conf" GRAVELOCK_RUNDIR="$work/run"
"$bin/service/gravemon" /E=3 /F=1 "/L=$work/GraveMON.LOG" > "$work/gravemon.out" 2>&1 &
gm_pid=$!

ssh_try() {  # user password|key [extra]: 0 when the login worked
  local u=$1 how=$2
  # sshd needs its privilege separation directory at every connection; another
  # run on this machine that made it may have removed it meanwhile.
  if [ ! -d /run/sshd ]; then mkdir -m 755 /run/sshd && made_run_sshd=1; fi
  local opts=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
              -o ConnectTimeout=10 -o NumberOfPasswordPrompts=1 -p "$port")
  if [ "$how" = key ]; then
    timeout 20 ssh "${opts[@]}" -o BatchMode=yes -o PasswordAuthentication=no -i "$work/id" \
      "$u@127.0.0.1" true </dev/null >/dev/null 2>&1
  else
    timeout 20 sshpass -p "$how" ssh "${opts[@]}" -o PubkeyAuthentication=no \
      -o PreferredAuthentications=password "$u@127.0.0.1" true </dev/null >/dev/null 2>&1
  fi
}
locked() { [ "$(passwd -S "$1" | cut -d' ' -f2)" = L ]; }
wait_for() {  # seconds command...: polls every 50 ms
  local end=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@"; do [ "$(date +%s%N)" -lt "$end" ] || return 1; sleep 0.05; done
}
log_has() { grep -qF -- "$1" "$work/GraveMON.LOG" 2>/dev/null; }

wait_for 10 log_has "Host: reading sshd logins" || fail "gravemon did not start"
wait_for 10 ssh_try "$user" key || fail "the key login did not work before the test"
step "sshd on 127.0.0.1:$port, gravemon $gm_pid, account $user"

# Three wrong passwords: locked within 1 s of the third failure line.
for i in 1 2 3; do ssh_try "$user" "wrong$i" && fail "a wrong password logged in"; done
wait_for 10 grep -q "Failed password for $user from .* port" "$work/sshd.log" ||
  fail "sshd wrote no failure line"
third=$(date +%s%N)
[ "$(grep -c "Failed password for $user " "$work/sshd.log")" -ge 3 ] || fail "fewer than 3 failures"
wait_for 1 locked "$user" || fail "not locked within 1 s of the third failure"
step "locked $(( ($(date +%s%N) - third) / 1000000 )) ms after the third failure was read"
log_has "User Account $user Disabled, 3 Errors" || fail "no disable line in the log"
ssh_try "$user" "$pw" && fail "the right password logged in while disabled"
# lock_method = password (the default): only the password is locked.
ssh_try "$user" key || fail "the key login stopped while only the password is locked"
"$bin/tools/grvkrpt" > "$work/report.txt" 2>&1 || true
grep -q "$user.*Disabled" "$work/report.txt" || { cat "$work/report.txt"; fail "grvkrpt did not show $user disabled"; }
step "right password refused, key login still works (UsePAM yes); grvkrpt shows it disabled"

# Never locked: the exempt account and root.
for i in 1 2 3; do ssh_try "$exempt" "wrong$i" || true; done
for i in 1 2 3 4; do echo "Failed password for root from 127.0.0.1 port $i ssh2" >> "$work/sshd.log"; done
wait_for 10 log_has "Host: $exempt is never locked" || fail "no line for the exempt account"
locked "$exempt" && fail "the exempt account was locked"
[ "$(passwd -S root | cut -d' ' -f2)" = "$root_before" ] || fail "root changed"
step "exempt account and root never locked"

# A crash while the account is locked: gravemon killed with SIGKILL, a
# failure written while no service runs, a new start. It resumes from its
# state (in state_directory, with the log's inode and offset) and counts
# that failure once; the forgive below is the new run's.
wait_for 10 bash -c "[ \$(grep -c 'Password Error By root ' '$work/GraveMON.LOG') -ge 4 ]" ||
  fail "root's failures were not counted"
sleep 1
kill -KILL "$gm_pid"
wait "$gm_pid" 2>/dev/null || true
counted=$(grep -c "Password Error By " "$work/GraveMON.LOG")
echo "Failed password for $user from 127.0.0.9 port 9 ssh2" >> "$work/sshd.log"
"$bin/service/gravemon" /E=3 /F=1 "/L=$work/GraveMON.LOG" >> "$work/gravemon.out" 2>&1 &
gm_pid=$!
wait_for 10 log_has "Start: State Resumed, " || fail "the restarted service did not resume"
wait_for 10 log_has "Password Error By $user on 127.0.0.9" ||
  fail "the failure written while no service ran was not counted"
sleep 1
[ "$(grep -c "Password Error By " "$work/GraveMON.LOG")" -eq $((counted + 1)) ] ||
  fail "failures counted again after the restart"
locked "$user" || fail "the account is not locked after the restart"
step "killed with SIGKILL and started again: resumed, the failure written meanwhile counted once"

# Forgiven: the account works again with its old expiry (the sweep runs
# every 2 minutes, the forgive time is 1 minute).
wait_for 240 bash -c "! passwd -S $user | grep -q ' L '" || fail "not enabled after the forgive time"
chage -l "$user" | grep -q "Account expires.*Jan 01, 2099" || { chage -l "$user"; fail "old expiry not restored"; }
wait_for 10 ssh_try "$user" "$pw" || fail "the right password did not log in after the forgive time"
step "forgiven: password works, expiry Jan 01, 2099 restored"

# An invalid-user storm of 10,000 made-up names leaves the table free.
python3 - "$work/sshd.log" <<'PY'
import sys
with open(sys.argv[1], "a") as f:
    for i in range(10000):
        f.write("Failed password for invalid user storm%05d from 127.0.0.1 port %d ssh2\r\n" % (i, 1024 + i))
PY
wait_for 10 grep -q "invalid_user_failures = [1-9][0-9]\{4\}" "$work/state/figures" ||
  fail "the storm was not counted"
for i in 1 2 3; do ssh_try "$user" "again$i" && fail "a wrong password logged in"; done
wait_for 10 locked "$user" || fail "not locked after the storm"
"$bin/tools/grvkrpt" > "$work/report.txt" 2>&1 || true
grep -q storm "$work/report.txt" && fail "a made-up name is in the table"
step "10,000 made-up names counted ($(grep invalid "$work/state/figures")), $user locked again"

# With UsePAM no, sshd itself refuses a key to an account whose password
# is locked: a second sshd, on a port of its own, over the same account.
pam_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -e "s/^Port .*/Port $pam_port/" -e "s/^UsePAM .*/UsePAM no/" \
  -e "s|^PidFile .*|PidFile $work/sshd-nopam.pid|" "$work/sshd_config" > "$work/sshd_config_nopam"
/usr/sbin/sshd -D -e -E "$work/sshd-nopam.log" -f "$work/sshd_config_nopam" &
nopam_pid=$!
main_port=$port
port=$pam_port
wait_for 10 grep -q "Server listening" "$work/sshd-nopam.log" || fail "the UsePAM no sshd did not start"
ssh_try "$user" key && fail "UsePAM no: a key logged in to an account whose password is locked"
grep -q "User $user not allowed because account is locked" "$work/sshd-nopam.log" ||
  fail "UsePAM no: sshd did not say the account is locked"
port=$main_port
kill -TERM "$nopam_pid"; wait "$nopam_pid" 2>/dev/null || true
step "UsePAM no: sshd refuses the key of an account whose password is locked"

# lock_method = full: the password locked and the account expired, keys
# refused too; the service restarted on the new setting resumes.
kill -TERM "$gm_pid"; wait "$gm_pid" 2>/dev/null || true
echo "lock_method = full" >> "$work/gravelock.conf"
"$bin/service/gravemon" /E=3 /F=1 "/L=$work/GraveMON.LOG" >> "$work/gravemon.out" 2>&1 &
gm_pid=$!
wait_for 10 bash -c "[ \$(grep -c 'Host: reading sshd logins' '$work/GraveMON.LOG') -ge 3 ]" ||
  fail "gravemon did not start again"
wait_for 10 ssh_try "$full" key || fail "the key login of $full did not work before its lock"
for i in 1 2 3; do ssh_try "$full" "wrong$i" && fail "a wrong password logged in"; done
wait_for 10 locked "$full" || fail "$full not locked"
chage -l "$full" | grep -q "Account expires.*Jan 02, 1970" || { chage -l "$full"; fail "$full not expired"; }
ssh_try "$full" key && fail "lock_method = full: a key logged in while disabled"
ssh_try "$full" "$pw" && fail "lock_method = full: the right password logged in while disabled"
step "lock_method = full: $full locked and expired, key and right password refused"
step "passed"
