#!/usr/bin/env bash
# pam_gravelock.so in real PAM stacks with the real service, as root, in a
# private mount namespace: a copy of /etc (accounts made there, the PAM
# stacks there), a copy of the PAM module directory with the module in it,
# and a tmpfs over /run. The machine's own /etc, accounts, PAM settings and
# services are never touched; everything is gone when the namespace ends.
#
# gravemon on the host backend with audit_source = pam, /E=3 /F=1.
#  1. pamtester (pam_wrapper, pam_matrix as the password module, a pam_exec
#     line counting the tries that reach it): the limit, then the right
#     password refused without the password module being called; after the
#     forgive time it works again.
#  2. A second service ("su", with the caller as PAM_RUSER) counts against
#     the same account as the first; root's own su (pam_rootok) to a
#     locked account is no logon and no failure.
#  3. A real sshd -D -e with UsePAM yes on 127.0.0.1 and a free port,
#     whose stack is what pam-auth-update makes of the packaged profiles
#     (run with --root on a copy): the limit, then 0 tries past it reach
#     the password check.
#  4. The service stopped: fail=open goes on within the timeout (also with
#     a socket that never answers), fail=closed refuses, the accounts the
#     published locks file lists stay refused; none hangs.
#     Source blocks: a spray from one caller, and over sshd one wrong
#     password for each of 50 accounts from 127.0.0.2 (root refused there
#     too) while an owner logs on from 127.0.0.3; the blocks outlive a
#     kill -9; the caller's ends after the forgive time, 127.0.0.2's is
#     listed by grvkctl blocks and ended by grvkctl unblock.
#     lock_scope = unfamiliar: 200 wrong tries from 127.0.0.2 lock out
#     unfamiliar sources only; the owner goes on from 127.0.0.3, a new
#     address is refused, also after a kill -9, until the forgive time;
#     grvkctl and grvkrpt show the lock, grvkctl clear ends one.
#  5. A process that is not root cannot read the locks file; the module run
#     without root asks nothing (PAM_IGNORE). (The socket's own check of
#     its peers is in service/pam_listener_test.cc.)
# Usage: pam/pam_stack_test.sh [build dir]   (exit 77: not root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/debug}")
if [ "$(id -u)" -ne 0 ]; then echo "pam stack test: needs root; not run"; exit 77; fi
wrapper=$(ls /usr/lib/*/libpam_wrapper.so 2>/dev/null | head -n1 || true)
matrix=$(ls /usr/lib/*/pam_wrapper/pam_matrix.so 2>/dev/null | head -n1 || true)
for need in "$wrapper" "$matrix" /usr/sbin/sshd; do
  [ -n "$need" ] && [ -e "$need" ] || { echo "pam stack test: libpam-wrapper or sshd missing (scripts/setup.sh --tests)"; exit 1; }
done
for tool in pamtester sshpass unshare pam-auth-update python3 setpriv; do
  command -v "$tool" >/dev/null || { echo "pam stack test: $tool missing (scripts/setup.sh --tests)"; exit 1; }
done

if [ "${GVK_PAM_INSIDE:-}" != 1 ]; then
  work=$(mktemp -d /tmp/gvk-pam-XXXXXX)
  chmod 755 "$work"
  rc=0
  GVK_PAM_INSIDE=1 GVK_PAM_WORK="$work" unshare --mount --propagation private \
    bash "$0" "$bin" || rc=$?
  # Whatever the namespace left running (it ends its own; this is for a
  # run cut short), by the pids it wrote down.
  if [ -f "$work/pids" ]; then
    while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done < "$work/pids"
  fi
  rm -rf "$work"
  exit "$rc"
fi

# ---- inside the private mount namespace ----
work=$GVK_PAM_WORK
tag=$(printf '%05d%03x' $$ $((RANDOM % 4096)))
module_dir=/lib/$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)/security
pids=()
cleanup() {
  local rc=$?
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ $rc -ne 0 ]; then
    echo "pam stack test: FAILED; the logs:"
    tail -n 40 "$work/GraveMON.LOG" 2>/dev/null
    tail -n 20 "$work/sshd.log" 2>/dev/null
    grep -v "no default config" "$work/pamtester.out" 2>/dev/null | tail -n 20
  fi
  exit $rc
}
trap cleanup EXIT
fail() { echo "pam stack test: $*" >&2; exit 1; }
step() { echo "pam stack test: $*"; }
started() { pids+=("$1"); echo "$1" >> "$work/pids"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
wait_for() {  # seconds command...: polls every 50 ms
  local end=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@"; do [ "$(date +%s%N)" -lt "$end" ] || return 1; sleep 0.05; done
}
log_has() { grep -qF -- "$1" "$work/GraveMON.LOG" 2>/dev/null; }

# The private world: /etc, the module directory, /run.
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
cp -a "$module_dir" "$work/security"
cp "$bin/pam/pam_gravelock.so" "$work/security/"
mount --bind "$work/security" "$module_dir"
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -m 755 /run/sshd /run/gravelock
run=/run/gravelock

# Accounts of this run (in the private /etc only).
victim="gva$tag"; second="gvb$tag"; remote="gvc$tag"; last="gvd$tag"; spare="gve$tag"
scoped="gvf$tag"; cleared="gvg$tag"
pw="Pw-$tag-ok"
for u in "$victim" "$second" "$remote" "$last" "$spare" "$scoped" "$cleared"; do
  useradd -M -N -d "$work" -s /bin/sh -K SUB_UID_COUNT=0 -K SUB_GID_COUNT=0 "$u"
  echo "$u:$pw" | chpasswd
done
# The 50 accounts one password is sprayed over, made at once.
sprayed=()
for i in $(seq -w 0 49); do sprayed+=("gvw$tag$i"); done
for u in "${sprayed[@]}"; do echo "$u:$pw:::spray:$work:/bin/sh"; done > "$work/sprayed.users"
newusers "$work/sprayed.users"
# pam_matrix's account check takes a user's first line, so one file per service.
for svc in gvk-login su gvk-open gvk-hung gvk-closed gvk-user; do
  for u in "$victim" "$second" "$last" "$spare"; do echo "$u:$pw:$svc"; done > "$work/passdb.$svc"
  chmod 644 "$work/passdb.$svc"
done

# The tries that reach the password module, counted by pam_exec.
cat > "$work/count.sh" <<EOF
#!/bin/sh
echo "\$PAM_SERVICE \$PAM_USER" >> "$work/tries"
echo "\${PAM_RHOST:-local} \$PAM_USER" >> "$work/tries.from"
EOF
chmod 755 "$work/count.sh"
: > "$work/tries"
: > "$work/tries.from"
tries() { grep -c " $1\$" "$work/tries" || true; }
reached_from() { grep -c "^$1 " "$work/tries.from" || true; }  # address: its tries at the check
reached_by() { grep -c "^$1 $2\$" "$work/tries.from" || true; }  # address user: the same for one
# Whether the locks file the module falls back on lists the text (an
# account or a source: its records hold the names as they are).
published() { grep -qaF -- "$1" "$run/GRVKPAM.locks" 2>/dev/null; }

# pam_wrapper's stacks: preauth, the counter, pam_matrix, authfail.
mkdir "$work/stacks"
stack() {  # name, options of the module lines
  local opts="socket=$run/GRVKPAM $2"
  cat > "$work/stacks/$1" <<EOF
auth requisite $module_dir/pam_gravelock.so preauth $opts
auth optional $module_dir/pam_exec.so quiet $work/count.sh
auth [success=2 default=ignore] $matrix passdb=$work/passdb.$1
auth [default=die] $module_dir/pam_gravelock.so authfail $opts
auth requisite $module_dir/pam_deny.so
auth required $module_dir/pam_permit.so
account required $matrix passdb=$work/passdb.$1
account required $module_dir/pam_gravelock.so $opts
EOF
}
stack gvk-login "nodelay"
stack su "nodelay"
stack gvk-open "nodelay timeout=200"
stack gvk-hung "nodelay timeout=200 socket=$work/hung"
stack gvk-closed "nodelay fail=closed"
stack gvk-user "fail=closed"
pam_try() {  # service user password [pamtester options]: 0 when it logged on
  local svc=$1 u=$2 p=$3; shift 3
  echo "$p" | LD_PRELOAD="$wrapper" PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$work/stacks" \
    PAM_WRAPPER_DEBUGLEVEL=2 timeout 20 pamtester "$@" "$svc" "$u" authenticate acct_mgmt \
    >"$work/pamtester.out" 2>&1
}

# The service.
cat > "$work/gravelock.conf" <<EOF
backend = host
audit_source = pam
state_directory = $work/state
EOF
export GRAVELOCK_CONFIG="$work/gravelock.conf" GRAVELOCK_RUNDIR="$run"
"$bin/service/gravemon" /E=3 /F=1 "/L=$work/GraveMON.LOG" > "$work/gravemon.out" 2>&1 &
gm=$!
started "$gm"
wait_for 10 log_has "Start: PAM Module Socket $run/GRVKPAM Opened" || fail "no module socket"
[ "$(stat -c %a "$run/GRVKPAM")" = 600 ] || fail "the socket is not 0600"
step "gravemon $gm with its module socket"

# 1. pamtester: the limit, then the right password never reaches the check.
pam_try gvk-login "$victim" "$pw" || fail "the right password did not work before the test"
for i in 1 2 3; do pam_try gvk-login "$victim" "wrong$i" && fail "a wrong password logged on"; done
before=$(tries "$victim")
for i in 1 2 3 4 5; do
  pam_try gvk-login "$victim" "$pw" && fail "the right password logged on past the limit"
done
[ "$(tries "$victim")" = "$before" ] || fail "$(( $(tries "$victim") - before )) tries reached the password module past the limit"
wait_for 5 log_has "User Account $victim Disabled, 3 Errors" || fail "no disable line"
log_has "Logon Of $victim From local:root By gvk-login Refused While Locked" || fail "no refusal line"
locked_at=$(date +%s)
step "pamtester: locked at the 3rd wrong password; 5 right passwords after it refused, 0 reached the password module"

# 2. A second service counts against the same account.
pam_try gvk-login "$second" wrong1 && fail "a wrong password logged on"
pam_try su "$second" wrong2 -I "ruser=$victim" && fail "a wrong password logged on"
pam_try gvk-login "$second" wrong3 && fail "a wrong password logged on"
wait_for 5 log_has "User Account $second Disabled, 3 Errors" || fail "two services did not count together"
grep -qE "Password Error By $second on local:~?[^r]" "$work/GraveMON.LOG" || fail "su's failure was not from its caller"
pam_try su "$second" "$pw" -I "ruser=$victim" && fail "su logged on to a locked account"
step "pamtester: gvk-login and su count against one account; su refused once it is locked"
# A spray from one caller: one wrong password each for 10 names (accounts
# and made-up ones) blocks that source for every account, root included;
# other sources go on.
sprayer="local:gvs$tag"
for i in 0 1 2 3 4 5 6 7 8 9; do
  name="gvz$tag$i"
  [ "$i" -lt 2 ] && name=$([ "$i" = 0 ] && echo "$spare" || echo "$last")
  pam_try gvk-login "$name" "wrong-spray" -I "ruser=gvs$tag" && fail "a sprayed password logged on"
done
wait_for 5 log_has "Source $sprayer Blocked, 10 Accounts Failed" || fail "the spray blocked nothing"
before=$(tries root)
pam_try gvk-login root "$pw" -I "ruser=gvs$tag" && fail "root logged on from a blocked source"
[ "$(tries root)" = "$before" ] || fail "a blocked source's try reached the password module"
log_has "Logon Of root From $sprayer By gvk-login Refused, Source Blocked" || fail "no block refusal line"
pam_try gvk-login "$spare" "$pw" || fail "another source was refused with the sprayer"
step "pamtester: 10 names sprayed from one caller block it, root too; other callers go on"
# root's own su to a locked account (pam_rootok): the real su, through its
# private stack, is neither a logon nor a failure.
cat > /etc/pam.d/su <<EOF
auth sufficient pam_rootok.so
auth requisite pam_gravelock.so preauth socket=$run/GRVKPAM
auth [success=2 default=ignore] pam_unix.so
auth [default=die] pam_gravelock.so authfail socket=$run/GRVKPAM
auth requisite pam_deny.so
auth required pam_permit.so
account required pam_permit.so
account required pam_gravelock.so socket=$run/GRVKPAM
session required pam_permit.so
EOF
lines_before=$(wc -l < "$work/GraveMON.LOG")
su -s /bin/true "$remote" -c true </dev/null || fail "root's su did not work"
sleep 0.3
tail -n +$((lines_before + 1)) "$work/GraveMON.LOG" | grep -F "$remote" && fail "root's su was counted"
step "su: root's own su is no logon and no failure"

# 3. A real sshd over the stack pam-auth-update makes of the profiles.
pamroot="$work/pamroot"
mkdir -p "$pamroot/etc/pam.d" "$pamroot/usr/share/pam-configs" "$pamroot/var/lib/pam"
cp /usr/share/pam-configs/* "$here/profiles/"* "$pamroot/usr/share/pam-configs/"
cp /etc/pam.d/common-* "$pamroot/etc/pam.d/"
cp -a /var/lib/pam/. "$pamroot/var/lib/pam/" 2>/dev/null || true
DEBIAN_FRONTEND=noninteractive pam-auth-update --root "$pamroot" --enable gravelock-preauth gravelock-report
grep -v '^#' "$pamroot/etc/pam.d/common-auth" | grep . > "$work/common-auth.made"
expected=$(printf '%s\n' 'auth\trequisite\t\t\tpam_gravelock.so preauth' \
  'auth\t\[success=2 default=ignore\]\tpam_unix.so' 'auth\t\[default=die\]\t\t\tpam_gravelock.so authfail' \
  'auth\trequisite\t\t\tpam_deny.so' 'auth\trequired\t\t\tpam_permit.so')
i=0
while IFS= read -r want; do
  i=$((i + 1))
  got=$(sed -n "${i}p" "$work/common-auth.made")
  printf '%s' "$got" | grep -qP "^$want" || { cat "$work/common-auth.made"; fail "common-auth line $i: $got"; }
done <<< "$expected"
grep -qP '^account\trequired\t+pam_gravelock.so' "$pamroot/etc/pam.d/common-account" ||
  fail "no account line in common-account"
cp "$pamroot/etc/pam.d/common-auth" "$pamroot/etc/pam.d/common-account" /etc/pam.d/
# The counter right after preauth; the password check's jump is unchanged.
sed -i "/pam_gravelock.so preauth/a auth\toptional\tpam_exec.so quiet $work/count.sh" /etc/pam.d/common-auth
step "pam-auth-update: preauth above pam_unix, which got success=2, authfail and the account line below"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey"
cat > "$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/hostkey
PidFile $work/sshd.pid
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
MaxAuthTries 1
PermitRootLogin no
UseDNS no
EOF
/usr/sbin/sshd -D -e -E "$work/sshd.log" -f "$work/sshd_config" &
started $!
ssh_try() {  # user password: 0 when the login worked
  timeout 20 sshpass -p "$2" ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -o ConnectTimeout=10 -o NumberOfPasswordPrompts=1 \
    -o PubkeyAuthentication=no -o PreferredAuthentications=password -p "$port" \
    "$1@127.0.0.1" true </dev/null >/dev/null 2>&1
}
wait_for 10 ssh_try "$remote" "$pw" || fail "the right password did not log on by ssh"
for i in 1 2 3; do ssh_try "$remote" "wrong$i" && fail "a wrong password logged on by ssh"; done
before=$(tries "$remote")
start=$(now_ms)
for i in 1 2 3 4; do ssh_try "$remote" "$pw" && fail "the right password logged on by ssh past the limit"; done
each=$(( ($(now_ms) - start) / 4 ))
[ "$(tries "$remote")" = "$before" ] || fail "$(( $(tries "$remote") - before )) ssh tries reached the password check past the limit"
log_has "Logon Of $remote From 127.0.0.1 By sshd Refused While Locked" || fail "no sshd refusal line"
step "sshd: locked at the 3rd wrong password; 4 right passwords after it refused ($each ms each), 0 reached the password check"
# The same from two client addresses: 127.0.0.2 sprays made-up names,
# 127.0.0.3 is an owner.
ssh_from() {  # address user password
  timeout 20 sshpass -p "$3" ssh -b "$1" -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=10 \
    -o NumberOfPasswordPrompts=1 -o PubkeyAuthentication=no \
    -o PreferredAuthentications=password -p "$port" "$2@127.0.0.1" true </dev/null >/dev/null 2>&1
}
export -f ssh_from
export port
# An attack: a file of "user password" lines, each one try from the
# address, at_once at a time, in the background ($attack); each try's exit
# code in $work/attack.out.
at_once=6
attack() {  # address file
  xargs -a "$2" -P "$at_once" -L 1 bash -c 'ssh_from '"$1"' "$0" "$1"; echo "rc$?"' \
    > "$work/attack.out" &
  attack=$!
  started "$attack"
}
attack_done() {  # tries: waits for the attack; none logged on, every one ran
  wait "$attack" || true
  grep -q "^rc0$" "$work/attack.out" && fail "a wrong password logged on"
  [ "$(grep -c '^rc' "$work/attack.out")" = "$1" ] || fail "not every one of the $1 tries ran"
}
# Once a lock or a block is in force (its line written, so the service
# answers by it, and the locks file the module falls back on lists it),
# every try asked about is refused at preauth: what still reaches the
# password check are the tries already past preauth, at most at_once.
# How many reach it before then depends on how soon the service counts
# (a question waits at most 100 ms for the reports before it, the module
# 200 ms for an answer), which a loaded machine stretches: not bounded.
# One wrong password for each of 50 accounts from 127.0.0.2: the 10th
# account blocks the address for every account, root too.
for u in "${sprayed[@]}"; do echo "$u wrong-spray"; done > "$work/spray.in"
attack 127.0.0.2 "$work/spray.in"
wait_for 120 log_has "Source 127.0.0.2 Blocked, 10 Accounts Failed" || fail "the ssh spray blocked nothing"
wait_for 5 published 127.0.0.2 || fail "the block of 127.0.0.2 is not in the locks file"
at_block=$(reached_from 127.0.0.2)
ssh_from 127.0.0.3 "$spare" "$pw" || fail "the owner's address was refused during the spray"
attack_done 50
sprayed_reached=$(reached_from 127.0.0.2)
late=$(( sprayed_reached - at_block ))
[ "$late" -le "$at_once" ] ||
  fail "$late sprayed tries reached the password check after the block was in force (at most $at_once)"
before=$(tries root)
ssh_from 127.0.0.2 root "$pw" && fail "root logged on by ssh from a blocked source"
[ "$(tries root)" = "$before" ] || fail "a blocked address's ssh try reached the password check"
log_has "Logon Of root From 127.0.0.2 By sshd Refused, Source Blocked" || fail "no sshd block line"
ssh_from 127.0.0.3 "$spare" "$pw" || fail "the owner's address was refused with the sprayer's"
step "sshd: one wrong password for each of 50 accounts from 127.0.0.2 ($at_once at once) blocks it at the 10th, root too; $sprayed_reached reached the password check, $late after the block was in force; $spare from 127.0.0.3 logs on during and after"
# The service killed (SIGKILL) while the block holds: the new one keeps it.
kill -KILL "$gm"
wait "$gm" 2>/dev/null || true
"$bin/service/gravemon" /E=3 /F=1 "/L=$work/GraveMON.LOG" >> "$work/gravemon.out" 2>&1 &
gm=$!
started "$gm"
wait_for 10 grep -qE "Start: [0-9]+ Source Blocks Resumed" "$work/GraveMON.LOG" ||
  fail "the blocks were not taken back after a kill"
before=$(tries root)
ssh_from 127.0.0.2 root "$pw" && fail "root logged on by ssh from a blocked source after a restart"
[ "$(tries root)" = "$before" ] || fail "a blocked address's try reached the password check after a restart"
step "gravemon killed with SIGKILL and started again: 127.0.0.2 still blocked"
# The block through the management pipe: listed, then ended by root (an
# administrator), the log naming who asked; 127.0.0.2 logs on again.
"$bin/tools/grvkctl" blocks >"$work/blocks.json" 2>&1 || fail "grvkctl blocks: $(cat "$work/blocks.json")"
grep -qF '"source":"127.0.0.2"' "$work/blocks.json" || fail "127.0.0.2 not listed: $(cat "$work/blocks.json")"
"$bin/tools/grvkctl" unblock 127.0.0.2 >"$work/unblock.out" 2>&1 || fail "grvkctl unblock: $(cat "$work/unblock.out")"
wait_for 5 log_has "Source 127.0.0.2 Cleared By Remote Command" || fail "no clear line"
grep -A1 -F "Source 127.0.0.2 Cleared By Remote Command" "$work/GraveMON.LOG" |
  grep -qF "Requested by root (uid 0), local pipe" || fail "the clear does not say who asked"
ssh_from 127.0.0.2 "$spare" "$pw" || fail "127.0.0.2 still refused after grvkctl unblock"
"$bin/tools/grvkctl" blocks >"$work/blocks.json" 2>&1 || fail "grvkctl blocks after the unblock"
grep -qF '127.0.0.2' "$work/blocks.json" && fail "127.0.0.2 still listed: $(cat "$work/blocks.json")"
step "grvkctl blocks lists 127.0.0.2; grvkctl unblock ends it, logged with root as the asker"

# 3b. lock_scope = unfamiliar over sshd: the owner logs on once from
# 127.0.0.3; the attacker makes 200 wrong tries from 127.0.0.2 (unblocked
# above); at the limit only unfamiliar sources are refused: the owner goes
# on from .3 all the while, a new address (.6) is refused, also after a
# kill -9; after the forgive time .6 and .2 log on.
log_since() {  # line-count text: the text in a line after the first line-count lines
  tail -n "+$(( $1 + 1 ))" "$work/GraveMON.LOG" 2>/dev/null | grep -qF -- "$2"
}
restart_gravemon() {  # signal [forgive-minutes]: stops the running one, starts a new one
  kill "-$1" "$gm"
  wait "$gm" 2>/dev/null || true
  mark=$(wc -l < "$work/GraveMON.LOG")
  "$bin/service/gravemon" /E=3 "/F=${2:-1}" "/L=$work/GraveMON.LOG" >> "$work/gravemon.out" 2>&1 &
  gm=$!
  started "$gm"
  wait_for 10 log_since "$mark" "Start: PAM Module Socket $run/GRVKPAM Opened" ||
    fail "no module socket after a restart"
}
echo "lock_scope = unfamiliar" >> "$work/gravelock.conf"
# The forgive time in force counts from the lock. 10 minutes while the
# attack runs, longer than it takes on a slow machine: the lock must still
# hold at the kill -9 below. The service started again with 1 minute then
# ends it once a minute has passed since the lock (at once, when the
# attack took longer).
restart_gravemon TERM 10
wait_for 5 log_since "$mark" "Start: Lock Scope Unfamiliar Sources" || fail "the unfamiliar scope is not on"
scope_mark=$mark
ssh_from 127.0.0.3 "$scoped" "$pw" || fail "the owner did not log on from 127.0.0.3"
before=$(reached_by 127.0.0.2 "$scoped")
for i in $(seq 200); do echo "$scoped wrong$i"; done > "$work/attack.in"
attack 127.0.0.2 "$work/attack.in"
# Beside it, three wrong passwords for a second account (cleared below).
(for i in 1 2 3; do ssh_from 127.0.0.2 "$cleared" "wrong$i" && echo "$cleared logged on"; done) \
  > "$work/cleared.out" &
started $!
wait_for 120 log_since "$scope_mark" "User Account $scoped Locked For Unfamiliar Sources, 3 Errors" ||
  fail "the attacker's failures did not lock the unfamiliar sources out"
lock_seen=$(date +%s)
wait_for 5 published "$scoped" || fail "the unfamiliar-scope lock is not in the locks file"
at_lock=$(( $(reached_by 127.0.0.2 "$scoped") - before ))
ssh_from 127.0.0.3 "$scoped" "$pw" || fail "the owner was refused during the attack"
attack_done 200
reached=$(( $(reached_by 127.0.0.2 "$scoped") - before ))
late=$(( reached - at_lock ))
[ "$at_lock" -ge 3 ] || fail "locked after $at_lock tries reached the password check (the limit is 3)"
[ "$late" -le "$at_once" ] ||
  fail "$late of the attacker's tries reached the password check after the lock was in force (at most $at_once)"
ssh_from 127.0.0.3 "$scoped" "$pw" || fail "the owner was refused after the attack"
wait_for 10 log_since "$scope_mark" \
  "Logon Of $scoped From 127.0.0.2 By sshd Refused While Locked For Unfamiliar Sources" ||
  fail "no unfamiliar-scope refusal line"
log_since "$scope_mark" "User Account $scoped Disabled" && fail "the whole account was locked"
ssh_from 127.0.0.6 "$scoped" "$pw" && fail "a new address logged on while the lock holds"
wait_for 60 log_since "$scope_mark" "User Account $cleared Locked For Unfamiliar Sources, 3 Errors" ||
  fail "three wrong passwords did not lock $cleared out of unfamiliar sources"
[ -s "$work/cleared.out" ] && fail "a wrong password logged on"
restart_gravemon KILL 10
ssh_from 127.0.0.6 "$scoped" "$pw" && fail "a new address logged on after a kill -9"
ssh_from 127.0.0.3 "$scoped" "$pw" || fail "the owner was refused after a kill -9"
step "sshd, lock_scope = unfamiliar: 200 wrong tries from 127.0.0.2 ($at_once at once), $reached reached the password check, $late of them after the lock was in force; the owner from 127.0.0.3 goes on, 127.0.0.6 refused, also after a kill -9"
# The locks through the management pipe: listed with their scope, counted
# and shown in the report; root's clear of one account (logged with who
# asked) ends its lock only: the new address logs on to it, not the other.
"$bin/tools/grvkctl" list >"$work/list.json" 2>&1 || fail "grvkctl list: $(cat "$work/list.json")"
grep -qF "{\"user\":\"$scoped\",\"scope\":\"unfamiliar sources\"" "$work/list.json" &&
  grep -qF "{\"user\":\"$cleared\",\"scope\":\"unfamiliar sources\"" "$work/list.json" &&
  grep -qF '"status":"locked"' "$work/list.json" || fail "the lock is not listed: $(cat "$work/list.json")"
"$bin/tools/grvkrpt" >"$work/report.txt" 2>&1 || fail "grvkrpt: $(cat "$work/report.txt")"
grep -qF "     2 Users Are Locked For Unfamiliar Sources" "$work/report.txt" &&
  grep -qE "^$scoped +[0-9]+ +[A-Z][a-z]{2} " "$work/report.txt" &&
  grep -qE "^$cleared +[0-9]+ +[A-Z][a-z]{2} " "$work/report.txt" ||
  fail "the report does not show the lock: $(cat "$work/report.txt")"
"$bin/tools/grvkctl" clear "$cleared" >"$work/clear.out" 2>&1 || fail "grvkctl clear: $(cat "$work/clear.out")"
wait_for 5 log_since "$scope_mark" "User $cleared Cleared For Unfamiliar Sources By Remote Command" ||
  fail "no unfamiliar-scope clear line"
grep -A1 -F "User $cleared Cleared For Unfamiliar Sources By Remote Command" "$work/GraveMON.LOG" |
  grep -qF "Requested by root (uid 0), local pipe" || fail "the clear does not say who asked"
log_since "$scope_mark" "User Account $cleared Enabled For Unfamiliar Sources" || fail "no release line"
ssh_from 127.0.0.6 "$cleared" "$pw" || fail "127.0.0.6 still refused after the clear"
ssh_from 127.0.0.6 "$scoped" "$pw" && fail "the clear of $cleared ended the lock of $scoped"
step "grvkctl list and grvkrpt show both unfamiliar-scope locks; grvkctl clear ends the one of $cleared only, logged with root as the asker"
restart_gravemon TERM 1
wait_for $(( lock_seen + 90 - $(date +%s) > 5 ? lock_seen + 90 - $(date +%s) : 5 )) \
  log_since "$mark" "User Account $scoped Enabled For Unfamiliar Sources" ||
  fail "the unfamiliar-scope lock was not released after the forgive time"
wait_for 5 ssh_from 127.0.0.6 "$scoped" "$pw" || fail "the new address was refused after the release"
ssh_from 127.0.0.2 "$scoped" "$pw" || fail "the attacker's address was refused after the release"
step "sshd, lock_scope = unfamiliar: released $(( $(date +%s) - lock_seen )) s after the lock; 127.0.0.6 and 127.0.0.2 log on"
# 1, continued: after the forgive time (the kill -9 after the sprays in
# the middle) the right password works again, and the caller's block has
# ended. (The whole-account locks are swept at a start and then every two
# minutes: the section above gave the sweep its start.)
wait_for 200 log_has "User Account $victim Enabled" || fail "not released after the forgive time"
# (The locks are published at the end of the wake-up that wrote the line.)
wait_for 5 pam_try gvk-login "$victim" "$pw" || fail "the right password did not work after the release"
released_after=$(( $(date +%s) - locked_at ))
wait_for 30 log_has "Source $sprayer Released" || fail "the caller's block did not end after the forgive time"
wait_for 5 pam_try gvk-login "$spare" "$pw" -I "ruser=gvs$tag" ||
  fail "the sprayer's caller was still refused after its block ended"
step "pamtester: released $released_after s after the lock, the right password works; the sprayer's block has ended too"

sed -i '/^lock_scope = unfamiliar$/d' "$work/gravelock.conf"
restart_gravemon TERM

# 4. The service stopped.
for i in 1 2 3; do pam_try gvk-login "$last" "wrong$i" && fail "a wrong password logged on"; done
wait_for 5 log_has "User Account $last Disabled, 3 Errors" || fail "$last not locked"
kill -TERM "$gm"
wait "$gm" || true
[ ! -e "$run/GRVKPAM" ] || fail "the socket outlived the service"
[ "$(stat -c %a "$run/GRVKPAM.locks")" = 600 ] || fail "the locks file is not 0600"
timed() {  # max-ms command...: runs it, fails when it took longer
  local max=$1; shift
  local t0; t0=$(now_ms)
  local rc=0
  "$@" || rc=$?
  local took=$(( $(now_ms) - t0 ))
  [ "$took" -le "$max" ] || fail "$* took $took ms (more than $max)"
  return $rc
}
timed 3000 pam_try gvk-open "$spare" "$pw" || fail "fail=open did not go on"
timed 3000 pam_try gvk-open "$last" "$pw" && fail "fail=open opened an account the locks file lists"
python3 - "$work/hung" <<'EOF' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(sys.argv[1]); s.listen(16)
held = []
end = time.time() + 60
while time.time() < end:
    s.settimeout(1)
    try:
        held.append(s.accept()[0])  # never answered
    except socket.timeout:
        pass
EOF
started $!
wait_for 5 test -S "$work/hung" || fail "no hung socket"
t0=$(now_ms)
timed 3000 pam_try gvk-hung "$spare" "$pw" || fail "fail=open did not go on past a socket that never answers"
took=$(( $(now_ms) - t0 ))
[ "$took" -ge 200 ] || fail "went on after $took ms, before the 200 ms timeout"
before=$(tries "$spare")
timed 3000 pam_try gvk-closed "$spare" "$pw" && fail "fail=closed let a login on"
[ "$(tries "$spare")" = "$before" ] || fail "fail=closed asked for the password"
step "service stopped: fail=open went on (past a silent socket after $took ms), fail=closed refused, the locks file kept $last locked"

# 5. Without root: the locks file cannot be read, and the module asks nothing.
setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 - "$run/GRVKPAM.locks" <<'EOF' ||
import sys
try:
    open(sys.argv[1], 'rb')
except PermissionError:
    sys.exit(0)
sys.exit(1)
EOF
  fail "a user could read the locks file"
chmod 755 "$work"
echo "$pw" | setpriv --reuid=65534 --regid=65534 --clear-groups env LD_PRELOAD="$wrapper" \
  PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$work/stacks" timeout 20 pamtester gvk-user "$spare" \
  authenticate >/dev/null 2>&1 || fail "the module without root did not stand aside (fail=closed, no service)"
step "without root: the locks file unreadable, the module ignored"
step "passed"
