#!/usr/bin/env bash
# gravemon's lines in a real journal: a private systemd-journald (own mount
# namespace, tmpfs over its directories), gravemon started with its
# standard output on the journal's stream as systemd starts a service, two
# bad passwords of bob from WKS07, then journalctl GRAVELOCK_USER=bob must
# tell bob's story with the right priorities and computer, each line once;
# then a clear of all by root over the local pipe: its lines carry who asked
# (GRAVELOCK_ACTOR_*), the "Requested by" line among them.
#
#   unshare -m packaging/journal_test.sh BUILD_DIR
# Exits 0 when the journal holds what it should.
set -euo pipefail
build=$(cd "$1" && pwd)
gravemon=$build/service/gravemon
domainctl=$build/lanserver/domainctl
clrgrvk=$build/tools/clrgrvk

# Only inside a mount namespace of its own: the mounts below hide the
# machine's journal.
# Compared with the caller's (unshare execs this script, so the parent is
# the caller): /proc/1 cannot always be read, and an empty answer must not
# pass for a namespace of its own.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink "/proc/$PPID/ns/mnt")" ]; then
  echo "journal_test: run me under unshare -m" >&2
  exit 2
fi

work=$(mktemp -d /tmp/gvjournal.XXXXXX)
journald_pid=
service_pid=
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$journald_pid" ] && kill "$journald_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Nothing asks journald to flush, so it keeps the journal in /run/log.
for dir in /run/systemd /run/log /var/log/journal; do
  mkdir -p "$dir"
  mount -t tmpfs tmpfs "$dir"
done
/lib/systemd/systemd-journald &
journald_pid=$!
for _ in $(seq 100); do
  [ -S /run/systemd/journal/stdout ] && [ -S /run/systemd/journal/socket ] && break
  sleep 0.1
done

export GRAVELOCK_DOMAIN=$work/domain.db
export GRAVELOCK_RUNDIR=$work/run
export GRAVELOCK_CONFIG=$work/no-settings.conf
export GRAVELOCK_BEEP_LOG=$work/beeps
log=$work/GraveMON.LOG
"$domainctl" init --name JOURNAL >/dev/null
"$domainctl" user add bob >/dev/null

# As systemd does for a service: standard output is a stream to the
# journal, and JOURNAL_STREAM names it.
systemd-cat --identifier=gravemon bash -c \
  'JOURNAL_STREAM=$(stat -L -c "%d:%i" /proc/$$/fd/1) exec "$0" "$@"' \
  "$gravemon" /E=2 /W=10 "/L=$log" &
service_pid=$!

wait_for() {  # line seconds
  local start=$SECONDS
  until grep -q -- "$1" "$log" 2>/dev/null; do
    if (( SECONDS - start > $2 )); then echo "journal_test: no '$1' in the log" >&2; exit 1; fi
    sleep 0.2
  done
}
wait_for "Start: Management Pipe Opened" 20
"$domainctl" audit fail bob --from WKS07 >/dev/null
"$domainctl" audit fail bob --from WKS07 >/dev/null
wait_for "User Account bob Disabled, 2 Errors" 40
"$clrgrvk" >/dev/null
wait_for "User Account bob Enabled" 20
kill -TERM "$service_pid"
wait "$service_pid" || true
service_pid=
wait_for "Gravelock Terminated" 10

# One line per entry: PRIORITY|MESSAGE|GRAVELOCK_COMPUTER.
entries() {
  journalctl --directory=/run/log/journal -o export "$@" |
    awk -F= '/^$/ { if (m != "") print p "|" m "|" c; p = m = c = ""; next }
             $1 == "PRIORITY" { p = substr($0, 10) }
             $1 == "MESSAGE" { m = substr($0, 9) }
             $1 == "GRAVELOCK_COMPUTER" { c = substr($0, 20) }
             END { if (m != "") print p "|" m "|" c }'
}
# journald stores what it receives in its own time: wait for the last line.
for _ in $(seq 50); do
  entries SYSLOG_IDENTIFIER=gravemon | grep -qx '6|Gravelock Terminated|' && break
  sleep 0.1
done
got=$(entries GRAVELOCK_USER=bob)
want='6|Password Error By bob on WKS07|WKS07
6|Password Error By bob on WKS07|WKS07
4|User Account bob Disabled, 2 Errors|
6|User Account bob Enabled|'
if [ "$got" != "$want" ]; then
  echo "journal_test: GRAVELOCK_USER=bob gave:" >&2
  printf '%s\n' "$got" >&2
  exit 1
fi
# Each line once: not also through the stream.
count=$(entries SYSLOG_IDENTIFIER=gravemon | grep -c '|User Account bob Disabled, 2 Errors|' || true)
if [ "$count" != 1 ]; then
  echo "journal_test: the disable line is in the journal $count times" >&2
  exit 1
fi
# Who asked for the clear: root by its uid, over the local pipe, on each
# line the clear wrote.
got=$(journalctl --directory=/run/log/journal -o cat GRAVELOCK_ACTOR_VIA=local \
  GRAVELOCK_ACTOR_UID=0 GRAVELOCK_ACTOR_USER=root)
want='Remote Cleared All Failures
Requested by root (uid 0), local pipe
User Account bob Enabled'
if [ "$got" != "$want" ]; then
  echo "journal_test: GRAVELOCK_ACTOR_UID=0 gave:" >&2
  printf '%s\n' "$got" >&2
  exit 1
fi
# The lines without a name are there too, at info.
if ! entries SYSLOG_IDENTIFIER=gravemon | grep -qx '6|Gravelock Terminated|'; then
  echo "journal_test: no 'Gravelock Terminated' at info" >&2
  exit 1
fi
