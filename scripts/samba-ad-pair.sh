#!/usr/bin/env bash
# samba-ad-pair.sh - two replicating Samba AD domain controllers for the Samba backend's
# tests (scripts/samba_e2e.sh).
#
#   samba-ad-pair.sh start     provision DC1, join DC2 to it, start both; print the facts
#   samba-ad-pair.sh status    print the facts; exit 0 only if both DCs answer LDAP
#   samba-ad-pair.sh stop      end the DCs, delete the namespaces and the work directory
#   samba-ad-pair.sh exec N CMD...   run CMD inside DC N's namespace (N = 1 or 2), with
#                              that DC's resolver, hosts file and KRB5_CONFIG
#
# Each DC lives in its own network namespace; a veth pair joins the two. Nothing is
# written outside the work directory and the two namespaces: each DC is provisioned
# from an empty smb.conf into its own target directory, and the resolver and hosts
# file each DC sees are bind-mounted privately inside its `ip netns exec` mount
# namespace. start and stop are idempotent; start cleans up after itself on failure.
# Needs root and Debian 12's samba, samba-ad-dc, winbind, smbclient, ldb-tools, krb5-user,
# iproute2, util-linux.
#
# Settings (environment):
#   GL_AD_DIR        work directory            (default /tmp/gl-samba-ad-pair)
#   GL_AD_NS         namespace name prefix     (default glad: namespaces glad1, glad2)
#   GL_AD_NET        first three octets of the /24 inside the namespaces (default 10.231.0)
#   GL_AD_REALM      Kerberos realm            (default GRAVELOCK.TEST)
#   GL_AD_DOMAIN     NetBIOS domain name       (default GRAVELOCK)
#   GL_AD_ADMINPASS  Administrator's password  (default Gl-Adm1n-Pass.2350)
#   GL_AD_TIMEOUT    seconds to wait for each DC to answer (default 60)
#   GL_AD_LOGLEVEL   smb.conf log level (default "1 auth_json_audit:2 auth_audit:2": failed
#                    logons only; ":3" adds successful ones)
#   GL_AD_JOURNAL    yes: each DC has a systemd-journald of its own (its /run/systemd,
#                    /run/log and /var/log/journal are directories under DIR/dcN/host,
#                    seen by every command run in that DC's namespace), and Samba logs
#                    to it (logging = systemd) instead of its log file. Default no.
set -Eeuo pipefail

DIR=${GL_AD_DIR:-/tmp/gl-samba-ad-pair}
NS=${GL_AD_NS:-glad}
NET=${GL_AD_NET:-10.231.0}
REALM=${GL_AD_REALM:-GRAVELOCK.TEST}
DOMAIN=${GL_AD_DOMAIN:-GRAVELOCK}
ADMINPASS=${GL_AD_ADMINPASS:-Gl-Adm1n-Pass.2350}
TIMEOUT=${GL_AD_TIMEOUT:-60}
LOGLEVEL=${GL_AD_LOGLEVEL:-1 auth_json_audit:2 auth_audit:2}
JOURNAL=${GL_AD_JOURNAL:-no}
MARK=.samba-ad-pair      # marks DIR as ours before stop removes it
realm_lc=$(printf '%s' "$REALM" | tr '[:upper:]' '[:lower:]')

die() { echo "samba-ad-pair: $*" >&2; exit 1; }
log() { echo "samba-ad-pair: $*" >&2; }

case "$DIR" in /*) ;; *) die "GL_AD_DIR must be absolute" ;; esac
[ "$DIR" != / ] || die "GL_AD_DIR must not be /"
[ ${#NS} -le 12 ] || die "GL_AD_NS must be at most 12 characters (interface names)"

ns() { echo "${NS}$1"; }
addr() { echo "${NET}.$1"; }
conf() { echo "$DIR/dc$1/etc/smb.conf"; }
have_ns() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$(ns "$1")"; }

# in_ns N CMD...: CMD in DC N's namespace, seeing the pair's hosts file, resolver and
# krb5.conf, with Samba's default state directories bind-mounted from DIR/dcN/host/ so
# that no Samba program (server or client) writes into the host's own.
in_ns() {
  local n=$1; shift
  ip netns exec "$(ns "$n")" /bin/sh -c '
    d=$1; n=$2; shift 2
    mount --bind "$d/resolv.conf" /etc/resolv.conf && mount --bind "$d/hosts" /etc/hosts || exit 97
    extra=
    if [ -e "$d/.journal" ]; then
      extra="/run/systemd /run/log /var/log/journal"
      # journald wants a cgroup hierarchy; ip netns exec gave a fresh /sys without one.
      mountpoint -q /sys/fs/cgroup || mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null || true
    fi
    for p in /run/samba /var/lib/samba /var/cache/samba /var/log/samba $extra; do
      [ -d "$p" ] || continue
      mkdir -p "$d/dc$n/host$p" && mount --bind "$d/dc$n/host$p" "$p" || exit 97
    done
    export KRB5_CONFIG="$d/krb5.conf"; exec "$@"' sh "$DIR" "$n" "$@"
}

# ldap_up N: DC N answers an authenticated LDAP search for its own domain object.
ldap_up() {
  in_ns "$1" timeout 10 ldbsearch -H "ldap://$(addr "$1")" -U "$DOMAIN\\Administrator%$ADMINPASS" \
    -s base -b "" dnsHostName >/dev/null 2>&1
}

wait_up() {
  local n=$1 t0=$SECONDS
  while ! ldap_up "$n"; do
    if (( SECONDS - t0 > TIMEOUT )); then
      log "DC$n did not answer LDAP within ${TIMEOUT}s; last log lines:"
      tail -n 20 "$DIR/dc$n/log/samba.log" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.5
  done
}

facts() {
  cat <<EOF
GL_AD_REALM=$REALM
GL_AD_DOMAIN=$DOMAIN
GL_AD_ADMIN_USER=Administrator
GL_AD_ADMIN_PASSWORD=$ADMINPASS
GL_AD_BASE_DN=DC=${realm_lc//./,DC=}
GL_AD_DC1_ADDR=$(addr 1)
GL_AD_DC1_NS=$(ns 1)
GL_AD_DC1_NAME=dc1.$realm_lc
GL_AD_DC1_CONF=$(conf 1)
GL_AD_DC1_LOG=$DIR/dc1/log/samba.log
GL_AD_DC2_ADDR=$(addr 2)
GL_AD_DC2_NS=$(ns 2)
GL_AD_DC2_NAME=dc2.$realm_lc
GL_AD_DC2_CONF=$(conf 2)
GL_AD_DC2_LOG=$DIR/dc2/log/samba.log
GL_AD_DC1_JOURNAL=$DIR/dc1/host/run/log/journal
GL_AD_DC2_JOURNAL=$DIR/dc2/host/run/log/journal
EOF
}

status() {
  local ok=0 n
  for n in 1 2; do
    if ! have_ns "$n"; then echo "dc$n: no namespace $(ns "$n")" >&2; ok=1
    elif ! ldap_up "$n"; then echo "dc$n: not answering LDAP at $(addr "$n")" >&2; ok=1
    else echo "dc$n: up at $(addr "$n")" >&2; fi
  done
  [ $ok -eq 0 ] && facts
  return $ok
}

stop() {
  local n pids i
  for n in 1 2; do
    have_ns "$n" || continue
    pids=$(ip netns pids "$(ns "$n")" 2>/dev/null || true)
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null || true
    for i in $(seq 1 50); do
      pids=$(ip netns pids "$(ns "$n")" 2>/dev/null || true)
      [ -z "$pids" ] && break
      sleep 0.2
    done
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null || true
    ip netns del "$(ns "$n")" 2>/dev/null || true
  done
  ip link del "${NS}v1" 2>/dev/null || true   # only if a failed start left it on the host
  if [ -e "$DIR/$MARK" ]; then rm -rf "$DIR"
  elif [ -e "$DIR" ]; then log "left $DIR alone: it has no $MARK"; fi
}

provision_options() {
  local n=$1
  printf '%s\n' \
    "--option=netbios name=DC$n" \
    "--option=interfaces=lo ${NS}v$n" \
    "--option=bind interfaces only=yes" \
    "--option=log file=$DIR/dc$n/log/samba.log" \
    "--option=pid directory=$DIR/dc$n/run" \
    "--option=ncalrpc dir=$DIR/dc$n/run/ncalrpc" \
    "--option=ntp signd socket directory=$DIR/dc$n/run/ntp_signd" \
    "--option=usershare path=$DIR/dc$n/usershares" \
    "--option=max log size=0" \
    $( [ "$JOURNAL" = yes ] && echo "--option=logging=systemd" ) \
    "--option=log level=$LOGLEVEL" \
    "--option=server services=-nbt -wrepl -ntp_signd" \
    "--option=dns update command=/bin/true" \
    "--option=dns forwarder=" \
    "--option=winbind scan trusted domains=no"
}

# A joined DC2 pulls from DC1 and DC1 notifies it of changes at once, but DC1 does not
# pull from DC2 until its first periodic pull, 300 s after it started; until then a change
# made on DC2 stays on DC2 (and DC2 has no outbound partner to notify). One forced pull per
# naming context from DC1 registers DC1 with DC2, and from then on changes on DC2 reach
# DC1 within seconds.
prime_dc2_to_dc1() {
  local base nc
  base="DC=${realm_lc//./,DC=}"
  for nc in "$base" "CN=Configuration,$base" "CN=Schema,CN=Configuration,$base" \
            "DC=DomainDnsZones,$base" "DC=ForestDnsZones,$base"; do
    in_ns 1 timeout 30 samba-tool drs replicate DC1 DC2 "$nc" -U "$DOMAIN\\Administrator%$ADMINPASS" \
      >>"$DIR/dc1/log/prime.log" 2>&1 || { tail -n 5 "$DIR/dc1/log/prime.log" >&2; return 1; }
  done
}

# start_journal N: DC N's own systemd-journald, when GL_AD_JOURNAL=yes. It lives in the
# DC's namespace, so stop ends it with the rest.
start_journal() {
  [ "$JOURNAL" = yes ] || return 0
  local n=$1 i
  # Its own subshell without the ERR trap: journald ending must not run start's clean-up.
  ( trap - ERR; in_ns "$n" /lib/systemd/systemd-journald ) </dev/null >>"$DIR/dc$n/journald.log" 2>&1 &
  for i in $(seq 1 100); do
    [ -S "$DIR/dc$n/host/run/systemd/journal/socket" ] && return 0
    sleep 0.1
  done
  log "DC$n's journald did not start"; return 1
}

start() {
  if status >/dev/null 2>&1; then log "already running"; facts; return 0; fi
  stop
  trap 'log "start failed; cleaning up"; [ -n "${GL_AD_KEEP:-}" ] || stop' ERR
  local t0=$SECONDS n
  mkdir -p "$DIR/dc1/log" "$DIR/dc2/log" "$DIR/dc1/run" "$DIR/dc2/run"
  chmod 700 "$DIR"; touch "$DIR/$MARK"
  [ "$JOURNAL" = yes ] && touch "$DIR/.journal"
  printf '127.0.0.1 localhost\n%s dc1.%s dc1\n%s dc2.%s dc2\n' \
    "$(addr 1)" "$realm_lc" "$(addr 2)" "$realm_lc" >"$DIR/hosts"
  printf 'nameserver %s\nnameserver %s\noptions timeout:1 attempts:1\n' "$(addr 1)" "$(addr 2)" >"$DIR/resolv.conf"
  cat >"$DIR/krb5.conf" <<EOF
[libdefaults]
    default_realm = $REALM
    dns_lookup_realm = false
    dns_lookup_kdc = false
[realms]
    $REALM = {
        kdc = $(addr 1)
        kdc = $(addr 2)
    }
EOF
  ip netns add "$(ns 1)"; ip netns add "$(ns 2)"
  ip link add "${NS}v1" type veth peer name "${NS}v2"
  for n in 1 2; do
    ip link set "${NS}v$n" netns "$(ns "$n")"
    ip -n "$(ns "$n")" addr add "$(addr "$n")/24" dev "${NS}v$n"
    ip -n "$(ns "$n")" link set lo up
    ip -n "$(ns "$n")" link set "${NS}v$n" up
  done

  local opts1 opts2
  mapfile -t opts1 < <(provision_options 1)
  mapfile -t opts2 < <(provision_options 2)
  : >"$DIR/dc1/empty.conf"
  in_ns 1 samba-tool domain provision --configfile="$DIR/dc1/empty.conf" \
    --targetdir="$DIR/dc1" --realm="$REALM" --domain="$DOMAIN" --server-role=dc \
    --dns-backend=SAMBA_INTERNAL --host-name=dc1 --host-ip="$(addr 1)" \
    --adminpass="$ADMINPASS" "${opts1[@]}" >"$DIR/dc1/log/provision.log" 2>&1 \
    || { tail -n 20 "$DIR/dc1/log/provision.log" >&2; false; }
  log "DC1 provisioned ($((SECONDS - t0))s)"
  start_journal 1
  in_ns 1 samba -s "$(conf 1)"
  wait_up 1
  log "DC1 up ($((SECONDS - t0))s)"

  : >"$DIR/dc2/empty.conf"
  in_ns 2 samba-tool domain join "$REALM" DC --configfile="$DIR/dc2/empty.conf" \
    --targetdir="$DIR/dc2" --server="$(addr 1)" --dns-backend=SAMBA_INTERNAL \
    -U "$DOMAIN\\Administrator%$ADMINPASS" "${opts2[@]}" >"$DIR/dc2/log/join.log" 2>&1 \
    || { tail -n 20 "$DIR/dc2/log/join.log" >&2; false; }
  log "DC2 joined ($((SECONDS - t0))s)"
  start_journal 2
  in_ns 2 samba -s "$(conf 2)"
  wait_up 2
  prime_dc2_to_dc1
  log "DC1 pulled from DC2 ($((SECONDS - t0))s)"
  trap - ERR
  log "both DCs up in $((SECONDS - t0))s"
  facts
}

[ "$(id -u)" -eq 0 ] || die "must run as root (network namespaces)"
case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  exec) shift; n=${1:-}; [ "$n" = 1 ] || [ "$n" = 2 ] || die "exec needs 1 or 2"; shift
        [ $# -gt 0 ] || die "exec needs a command"; have_ns "$n" || die "not started"
        in_ns "$n" "$@" ;;
  *) echo "usage: $0 start|stop|status|exec N CMD..." >&2; exit 2 ;;
esac
