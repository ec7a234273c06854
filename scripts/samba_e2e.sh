#!/usr/bin/env bash
# The Samba backend end to end, for real, as root: two Samba AD domain
# controllers in network namespaces of this run (scripts/samba-ad-pair.sh,
# each with a journald of its own), each controller's journal carried to the
# counting host by systemd-journal-upload over TLS with a client certificate
# from the controllers' own CA (stunnel checks it and names the controller),
# into one systemd-journal-remote file per controller; gravemon on the samba
# backend (in DC1's namespace, the PDC emulator) with /E=3 /F=1. It never
# touches the machine's own services or accounts, and removes everything it
# made, also when it fails.
#
#   scripts/samba_e2e.sh [build dir]    (default build/debug)
#
# GRAVELOCK_SAMBA_FORGIVE=no leaves out the wait for the forgive sweep (up
# to four minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
bin=$(realpath "${1:-build/debug}")
if [ "$(id -u)" -ne 0 ]; then echo "samba e2e: needs root; not run"; exit 0; fi
for tool in samba samba-tool smbclient kinit ldapsearch stunnel4 openssl setpriv \
            /lib/systemd/systemd-journal-remote /lib/systemd/systemd-journal-upload; do
  command -v "$tool" >/dev/null || { echo "samba e2e: $tool missing (scripts/setup.sh --tests)"; exit 1; }
done

tag=$(printf '%05d' $(( ($$ + RANDOM) % 100000 )))
work=$(mktemp -d /tmp/gvk-samba-XXXXXX)
chmod 755 "$work"
export GL_AD_DIR=$work/pair GL_AD_NS="gvs$tag" GL_AD_NET="10.$((200 + RANDOM % 50)).$((RANDOM % 250))"
export GL_AD_JOURNAL=yes GL_AD_LOGLEVEL="1 auth_json_audit:2"
pair() { bash "$src/scripts/samba-ad-pair.sh" "$@"; }
realm=GRAVELOCK.TEST
domain=GRAVELOCK
base=DC=gravelock,DC=test
admin="$domain\\Administrator%Gl-Adm1n-Pass.2350"
dc1=$GL_AD_NET.1
dc2=$GL_AD_NET.2
pw="Dave-Pass.$tag"
gm_pid=""
no_cache="FILE:$work/no-such-ticket-cache"

cleanup() {
  local rc=$?
  set +e
  if [ $rc -ne 0 ]; then
    for n in 1 2; do
      echo "samba e2e: DC$n: uploaders [$(uploader_pid $n | tr '\n' ' ')]," \
        "wrong passwords in its journal $(journalctl -D "$GL_AD_DIR/dc$n/host/run/log/journal" -o cat 2>/dev/null | grep -c '^ *{.*NT_STATUS_WRONG_PASSWORD'), in its file on the counting host $(journalctl --file "$work/remote/remote-dc$n.journal" -o cat 2>/dev/null | grep -c '^ *{.*NT_STATUS_WRONG_PASSWORD')"
    done
    echo "samba e2e: FAILED; the logs:"
    tail -n 40 "$work/GraveMON.LOG" 2>/dev/null
    tail -n 20 "$work/gravemon.out" "$work"/upload*.log "$work/stunnel.log" 2>/dev/null
  fi
  if [ $rc -ne 0 ] && [ -n "${GRAVELOCK_SAMBA_KEEP:-}" ]; then  # everything still running
    echo "samba e2e: kept $work (GL_AD_DIR=$GL_AD_DIR GL_AD_NS=$GL_AD_NS GL_AD_NET=$GL_AD_NET)"
    exit $rc
  fi
  [ -n "$gm_pid" ] && kill -TERM "$gm_pid" 2>/dev/null && sleep 1
  pair stop >/dev/null 2>&1   # ends every process in the namespaces
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() { echo "samba e2e: $*" >&2; exit 1; }
step() { echo "samba e2e: $*"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
wait_for() {  # seconds command...: polls every 100 ms
  local end=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@"; do [ "$(date +%s%N)" -lt "$end" ] || return 1; sleep 0.1; done
}
log_has() { grep -qF -- "$1" "$work/GraveMON.LOG" 2>/dev/null; }
log_count() { grep -cF -- "$1" "$work/GraveMON.LOG" 2>/dev/null || true; }

t0=$SECONDS
pair start > "$work/pair.facts" 2> "$work/pair.log" || { cat "$work/pair.log"; fail "the pair did not start"; }
step "two controllers up in $((SECONDS - t0)) s ($GL_AD_NS, $GL_AD_NET.0/24)"

# Accounts: two watched users and the service's own, whose keytab gravemon
# binds with; Account Operators may change users, not administrators.
ldb="$GL_AD_DIR/dc1/private/sam.ldb"
for u in dave erin fred; do pair exec 1 samba-tool user create "$u" "$pw" -H "$ldb" >/dev/null; done
# fred's password set twice since: "$pw" is now the one before the last.
for n in 2 3; do
  pair exec 1 samba-tool user setpassword fred --newpassword="$pw.$n" -H "$ldb" >/dev/null
done
# A lockout threshold, so that the controllers record each failure they
# count (badPasswordTime); high enough that Samba itself locks no one here.
pair exec 1 samba-tool domain passwordsettings set --account-lockout-threshold=100 -H "$ldb" >/dev/null
pair exec 1 samba-tool user create gravelock "Svc-$tag.Pass!x" -H "$ldb" >/dev/null
pair exec 1 samba-tool group addmembers "Account Operators" gravelock -H "$ldb" >/dev/null
pair exec 1 samba-tool domain exportkeytab "$work/gravelock.keytab" --principal="gravelock@$realm" \
  -s "$GL_AD_DIR/dc1/etc/smb.conf" >/dev/null

# The controllers' CA, a certificate per controller (server and client).
mkdir "$work/pki" "$work/remote"
(
  cd "$work/pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=Gravelock test controllers CA" 2>/dev/null
  for h in dc1 dc2; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $h.key -out $h.csr \
      -subj "/CN=$h.gravelock.test" 2>/dev/null
    printf 'subjectAltName=DNS:%s.gravelock.test\nextendedKeyUsage=serverAuth,clientAuth\n' $h > $h.ext
    openssl x509 -req -in $h.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $h.pem -days 2 \
      -extfile $h.ext 2>/dev/null
  done
  chmod 600 ./*.key
)

# The counting host's receivers: one journal-remote per controller on
# loopback, each writing that controller's file, behind stunnel, which
# takes a connection on a controller's port only with that controller's
# certificate from the CA.
for n in 1 2; do
  ( pair exec 1 /lib/systemd/systemd-journal-remote --split-mode=none \
      --listen-http=127.0.0.1:$((19600 + n)) --output="$work/remote/remote-dc$n.journal" ) \
    </dev/null >"$work/remote$n.log" 2>&1 &
done
{
  echo "foreground = yes"; echo "pid ="; echo "output = $work/stunnel.log"
  for n in 1 2; do
    echo "[dc$n]"; echo "accept = $dc1:$((19531 + n))"; echo "connect = 127.0.0.1:$((19600 + n))"
    echo "cert = $work/pki/dc1.pem"; echo "key = $work/pki/dc1.key"; echo "CAfile = $work/pki/ca.pem"
    echo "verifyChain = yes"; echo "requireCert = yes"; echo "checkHost = dc$n.gravelock.test"
  done
} > "$work/stunnel.conf"
( pair exec 1 stunnel4 "$work/stunnel.conf" ) </dev/null >"$work/stunnel.out" 2>&1 &
sleep 0.5

start_uploader() {  # N: DC N's uploader, its place kept in its state file
  local n=$1
  ( pair exec "$n" /lib/systemd/systemd-journal-upload --url="https://dc1.gravelock.test:$((19531 + n))" \
      --key="$work/pki/dc$n.key" --cert="$work/pki/dc$n.pem" --trust="$work/pki/ca.pem" \
      --save-state="$work/upload$n.state" ) </dev/null >>"$work/upload$n.log" 2>&1 &
}
uploader_pid() {  # N: the pid of DC N's running uploader
  pgrep -f -- "--save-state=$work/upload$1.state" | while read -r p; do
    [ "$(readlink "/proc/$p/exe")" = /usr/lib/systemd/systemd-journal-upload ] && echo "$p"
  done
}
start_uploader 1
start_uploader 2
wait_for 20 test -s "$work/remote/remote-dc2.journal" || fail "DC2's journal did not arrive"
wait_for 20 test -s "$work/remote/remote-dc1.journal" || fail "DC1's journal did not arrive"
step "each controller's journal arrives in its own file ($((SECONDS - t0)) s)"

# gravemon on the samba backend, in DC1's namespace, named DC2's directory:
# it finds DC1, the PDC emulator, and makes its changes there.
cat > "$work/gravelock.conf" <<CONF
backend = samba
samba_journals = DC1=$work/remote/remote-dc1.journal DC2=$work/remote/remote-dc2.journal
samba_ldap_uri = ldap://dc2.gravelock.test
samba_base_dn = $base
samba_realm = $realm
samba_domain = $domain
samba_keytab = $work/gravelock.keytab
samba_state_directory = $work/state
CONF
start_gravemon() {
  ( pair exec 1 env GRAVELOCK_CONFIG="$work/gravelock.conf" GRAVELOCK_RUNDIR="$work/run" KRB5CCNAME="$no_cache" \
      "$bin/service/gravemon" /E=3 /F=1 "/L=$work/GraveMON.LOG" ) </dev/null >>"$work/gravemon.out" 2>&1 &
  gm_pid=""
  wait_for 10 gravemon_found || fail "gravemon did not start"
}
gravemon_found() {  # sets gm_pid to the running gravemon's pid
  local p
  for p in $(pgrep -f -- "/L=$work/GraveMON.LOG"); do
    [ "$(readlink "/proc/$p/exe")" = "$bin/service/gravemon" ] && gm_pid=$p && return 0
  done
  return 1
}

# The directory through libldap on the real controller (GSSAPI from the
# keytab; the default ticket cache named is one that does not exist, so only
# the keytab's own ticket can bind): name forms, built-in accounts by RID, one modify per change.
pair exec 1 env KRB5CCNAME="$no_cache" GRAVELOCK_SAMBA_NO_CACHE="$no_cache" GRAVELOCK_SAMBA_LDAP_URI=ldap://dc1.gravelock.test GRAVELOCK_SAMBA_BASE_DN="$base" \
  GRAVELOCK_SAMBA_REALM="$realm" GRAVELOCK_SAMBA_KEYTAB="$work/gravelock.keytab" \
  GRAVELOCK_SAMBA_USER=erin GRAVELOCK_SAMBA_PDC=yes GRAVELOCK_SAMBA_LOCKOUT=yes "$bin/lanserver/samba/lanserver_samba_test" --gtest_filter='LdapDirectory*' \
  --gtest_brief=1 > "$work/ldap_test.out" 2>&1 || { cat "$work/ldap_test.out"; fail "the directory tests failed"; }
grep -q "4 tests" "$work/ldap_test.out" || { cat "$work/ldap_test.out"; fail "the directory tests did not run"; }
step "the directory over libldap on DC1 (GSSAPI from the keytab): its tests passed"
uac() {  # DC-number account: userAccountControl as that DC has it
  pair exec "$1" ldbsearch -H "ldap://dc$1.gravelock.test" -U "$admin" "(sAMAccountName=$2)" \
    userAccountControl 2>/dev/null | sed -n 's/^userAccountControl: //p'
}
known_on() { [ -n "$(uac "$1" "$2")" ]; }
for u in dave erin fred; do wait_for 60 known_on 2 "$u" || fail "$u did not reach DC2"; done
start_gravemon
wait_for 20 log_has "Samba: reading the journals of DC1, DC2" || fail "gravemon did not start"
wait_for 10 log_has "is not the PDC emulator; DC1 holds it: changes are made and read back on ldap://dc1.gravelock.test" ||
  fail "gravemon did not find DC1, the PDC emulator"
step "named DC2's directory, gravemon found DC1, the PDC emulator, for its changes"

smb() {  # DC-address name password: the smbclient result line
  pair exec 2 smbclient "//$1/netlogon" -U "$2%$3" -c ls 2>&1 | tail -n 1 || true
}
disabled_on() { local v; v=$(uac "$1" "$2"); [ -n "$v" ] && [ $(( v & 2 )) -ne 0 ]; }
enabled_on() { local v; v=$(uac "$1" "$2"); [ -n "$v" ] && [ $(( v & 2 )) -eq 0 ]; }
errors_at_least() { [ "$(log_count "Password Error By $2 ")" -ge "$1" ]; }
works_on() {  # DC-address: the right password logs on
  smb "$1" "$domain\\dave" "$pw" | grep -qv -e NT_STATUS_ACCOUNT_DISABLED -e NT_STATUS_LOGON_FAILURE
}
forged_arrived() {
  [ "$(journalctl --file "$work/remote/remote-dc1.journal" -o export 2>/dev/null | grep -ac FORGED)" -ge 4 ]
}
refused_on() {  # DC-address: the right password is refused as disabled
  smb "$1" "$domain\\dave" "$pw" | grep -q NT_STATUS_ACCOUNT_DISABLED
}
wait_for 30 works_on "$dc2" || fail "the right password did not work on DC2 before the test"

# The lock benchmark (bench/samba_lock_bench.sh): GRAVELOCK_SAMBA_LOCKS
# fresh accounts, each locked by 3 wrong passwords on DC2; the time from
# the third failure to the right password refused on DC2 (the event's way
# to the counting host, the pass, the disable on DC1, replication back).
if [ -n "${GRAVELOCK_SAMBA_LOCKS:-}" ]; then
  locks=$GRAVELOCK_SAMBA_LOCKS
  for i in $(seq -w 1 "$locks"); do pair exec 1 samba-tool user create "lk$i" "$pw" -H "$ldb" >/dev/null; done
  refused_as() { smb "$1" "$domain\\$2" "$pw" | grep -q NT_STATUS_ACCOUNT_DISABLED; }
  taken_on() { smb "$1" "$domain\\$2" "$pw" | grep -qv -e NT_STATUS_LOGON_FAILURE -e NT_STATUS_NO_SUCH_USER; }
  wait_for 120 taken_on "$dc2" "lk$(seq -w 1 "$locks" | tail -n 1)" || fail "the accounts did not reach DC2"
  : > "$work/locks.ms"
  for i in $(seq -w 1 "$locks"); do
    for j in 1 2 3; do smb "$dc2" "$domain\\lk$i" "wrong$j" >/dev/null; done
    start=$(now_ms)
    wait_for 60 log_has "User Account lk$i Disabled, 3 Errors" ||
      fail "lk$i was not disabled within 60 s ($(log_count "Password Error By lk$i ") errors counted)"
    disabled=$(( $(now_ms) - start ))
    wait_for 60 refused_as "$dc2" "lk$i" || fail "lk$i was not refused on DC2 within 60 s"
    echo "$(( $(now_ms) - start )) $disabled" >> "$work/locks.ms"
  done
  sort -n -k2 "$work/locks.ms" | awk '{ v[NR] = $2 } END {
    p = int(NR * 0.99 + 0.999); if (p < 1) p = 1
    printf "failure on DC2 to disabled by the service: median %d ms, p99 %d ms (no goal)\n",
      v[int((NR + 1) / 2)], v[p] }'
  sort -n "$work/locks.ms" | awk -v goal=10000 '{ v[NR] = $1 } END {
    med = v[int((NR + 1) / 2)]; p = int(NR * 0.99 + 0.999); if (p < 1) p = 1; p99 = v[p]
    printf "failure on DC2 to refused on DC2: %d locks, median %d ms, p99 %d ms, max %d ms (goal p99 under %d ms)%s\n",
      NR, med, p99, v[NR], goal, (p99 < goal ? "" : "  MISSED") }'
  exit 0
fi

# 2 wrong passwords on DC1, in two name forms (NTLM as GRAVELOCK\dave,
# Kerberos as dave@GRAVELOCK.TEST), and 1 on DC2 as DAVE: one account, 3 errors.
smb "$dc1" "$domain\\dave" wrong1 >/dev/null
echo wrong2 | pair exec 2 kinit "dave@$realm" >/dev/null 2>&1 || true
wait_for 20 errors_at_least 2 dave ||
  fail "the two failures on DC1 were not counted"
third=$(now_ms)
smb "$dc2" DAVE wrong3 >/dev/null
wait_for 30 log_has "User Account dave Disabled, 3 Errors" || fail "dave was not disabled after 3 errors"
locked_ms=$(( $(now_ms) - third ))
disabled_on 1 dave || fail "the disable was not made on DC1, the PDC emulator"
wait_for 30 refused_on "$dc2" || fail "DC2 still takes the right password"
dc2_ms=$(( $(now_ms) - third ))
refused_on "$dc1" || fail "DC1 still takes the right password"
disabled_on 1 dave || fail "userAccountControl on DC1 has no 0x2"
step "2 failures on DC1 + 1 on DC2: disabled ${locked_ms} ms after the third; right password refused on DC2 after ${dc2_ms} ms, and on DC1"

# A UPN over LDAP (simple bind over TLS) is dave too: one more failure of
# the same account, no new record.
LDAPTLS_REQCERT=never pair exec 2 ldapsearch -x -H "ldaps://$dc1" -D "dave@gravelock.test" -w wrong4 \
  -s base -b "" >/dev/null 2>&1 || true
wait_for 20 errors_at_least 4 dave ||
  fail "the UPN's failure was not counted for dave"
step "GRAVELOCK\\dave, dave@$realm, DAVE and the UPN counted as one account"

# A line forged by a user who is not root, with logger, into DC1's journal:
# it travels to the counting host like any other and counts nothing.
forged='  {"type": "Authentication", "Authentication": {"eventId": 4625, "status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": "erin", "workstation": "FORGED"}}'
for i in 1 2 3 4; do
  pair exec 1 setpriv --reuid=65534 --regid=65534 --clear-groups \
    logger -t samba -u /run/systemd/journal/dev-log "$forged"
done
wait_for 20 forged_arrived ||
  fail "the forged lines did not reach the counting host"
sleep 2
log_has "Password Error By erin" && fail "a forged line was counted"
disabled_on 1 erin && fail "erin was disabled by forged lines"
step "4 lines forged with logger by uid 65534 reached the counting host and counted nothing"

# Previous passwords: NTLM tries with the password before fred's last one
# are not counted by DC1 (its record of fred's failures does not move), so
# they count nothing here either; a Kerberos try with it is counted by DC1's
# KDC, and here; and so is a wrong one.
for i in 1 2 3; do smb "$dc1" "$domain\\fred" "$pw" >/dev/null; done
passed_over_3() { [ "$(log_count "a wrong password for fred on DC1 that DC1 did not count")" -ge 3 ]; }
wait_for 20 passed_over_3 || fail "fred's tries with a previous password were not passed over"
log_has "Password Error By fred" && fail "a try with a previous password was counted"
echo "$pw" | pair exec 2 kinit "fred@$realm" >/dev/null 2>&1 || true
smb "$dc1" "$domain\\fred" wrong-one >/dev/null
wait_for 20 errors_at_least 2 fred || fail "fred's Kerberos try and wrong password were not counted"
sleep 1
[ "$(log_count "Password Error By fred ")" -eq 2 ] || fail "fred: $(log_count "Password Error By fred ") errors, not 2"
enabled_on 1 fred || fail "fred was disabled"
step "3 NTLM tries with fred's previous password passed over as DC1 does; a Kerberos one and a wrong one counted"

# Stops: the counting service and DC2's uploader. Failures while each is
# down are counted once when it is back, and nothing is counted twice.
before=$(log_count "Password Error By ")
kill -TERM "$gm_pid"
wait_for 10 bash -c "! kill -0 $gm_pid 2>/dev/null" || fail "gravemon did not stop"; gm_pid=""
smb "$dc1" "$domain\\erin" down1 >/dev/null          # while no service runs
up=$(uploader_pid 2); [ -n "$up" ] || fail "no uploader on DC2"
kill -TERM "$up"
wait_for 10 bash -c "! kill -0 $up 2>/dev/null" || fail "DC2's uploader did not stop"
smb "$dc2" "$domain\\erin" down2 >/dev/null          # while DC2's uploader is down
start_gravemon
wait_for 20 log_has "Start: State Resumed, " || fail "the restarted service did not resume"
wait_for 20 errors_at_least 1 erin ||
  fail "the failure written while no service ran was not counted"
start_uploader 2
wait_for 30 errors_at_least 2 erin ||
  fail "the failure written while DC2's uploader was down was not counted"
sleep 3
[ "$(log_count "Password Error By ")" -eq $((before + 2)) ] || fail "failures counted twice after the restarts"
step "service and DC2's uploader stopped and started again: each failure meanwhile counted once"

# erin's third error disables her; an administrator re-enables her by hand
# on DC2: the forgive sweep finds her enabled ("Was Reset Externally").
# Her third on DC1, whose uploader is then killed with SIGKILL (it may
# have sent the entry without saving its place, and send it again).
smb "$dc1" "$domain\\erin" wrong3 >/dev/null
sleep 0.3
up=$(uploader_pid 1); [ -n "$up" ] || fail "no uploader on DC1"
kill -KILL "$up"
wait_for 10 bash -c "! kill -0 $up 2>/dev/null" || fail "DC1's uploader did not end"
start_uploader 1
wait_for 30 log_has "User Account erin Disabled, 3 Errors" || fail "erin was not disabled"
sleep 3
[ "$(log_count "Password Error By erin ")" -eq 3 ] || fail "erin's failures counted more than once"
step "DC1's uploader killed with SIGKILL after erin's third failure: counted once, erin disabled"
wait_for 60 disabled_on 2 erin || fail "erin's disable did not reach DC2"
pair exec 2 samba-tool user enable erin -H "ldap://dc2.gravelock.test" -U "$admin" >/dev/null
hand=$(now_ms)
wait_for 90 enabled_on 1 erin || fail "the enable made on DC2 did not reach DC1"
step "erin disabled, enabled by hand on DC2, seen on DC1 after $(( $(now_ms) - hand )) ms"

if [ "${GRAVELOCK_SAMBA_FORGIVE:-yes}" = no ]; then step "forgive sweep not waited for"; step "passed"; exit 0; fi
# Forgiven (the sweep runs every 2 minutes, the forgive time is 1 minute):
# enabled on both controllers, the right password works on both.
wait_for 260 log_has "User Account dave Enabled" || fail "dave was not enabled after the forgive time"
log_has "User Account erin Was Reset Externally" || fail "erin's reset by hand was not seen"
wait_for 30 enabled_on 2 dave ||
  fail "the enable did not reach DC2"
for a in "$dc1" "$dc2"; do
  wait_for 10 works_on "$a" ||
    fail "the right password does not work on $a after the forgive time"
done
step "forgiven: dave enabled on both controllers, erin's reset by hand seen"
step "passed in $((SECONDS - t0)) s"
