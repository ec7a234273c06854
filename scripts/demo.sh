#!/usr/bin/env bash
# The main job: a fresh demo domain in a temporary directory, the monitor
# service on it, a scripted stream of valid logons and password failures,
# and the report tool's view before and after the account is forgiven. The
# service keeps its state (settings file: resume = yes) and is killed with
# SIGKILL once on the way: the next start goes on where it stopped.
# The temporary directory is removed at the end; give --keep (or set
# GRAVELOCK_DEMO_KEEP=1) to keep it with the activity log and the store;
# --console opens the console gravedesk beside the service (needs a display).
set -euo pipefail
cd "$(dirname "$0")/.."
keep=${GRAVELOCK_DEMO_KEEP:-0}
console=0
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    --console) console=1 ;;
    *) echo "usage: scripts/demo.sh [--keep] [--console]" >&2; exit 2 ;;
  esac
done
scripts/setup.sh

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Only the programs (the demo preset: Release, no tests, no benchmarks;
# scripts/test.sh builds the rest). The build shows its progress (ninja's
# own status line on a terminal, one line a step otherwise) and, when it
# fails, the compiler's messages.
say "Building the programs (the first build takes under a minute)"
if ! scripts/build.sh demo; then
  echo "demo: the build failed; the compiler's messages are above" >&2
  exit 1
fi

bin=$PWD/build/demo
domainctl=$bin/lanserver/domainctl
gravemon=$bin/service/gravemon
grvkrpt=$bin/tools/grvkrpt
killgrvk=$bin/tools/killgrvk

work=$(mktemp -d /tmp/gravelock-demo.XXXXXX)
export GRAVELOCK_DOMAIN=$work/domain.db
export GRAVELOCK_RUNDIR=$work/run
export GRAVELOCK_BEEP_LOG=$work/beeps.log
# The service keeps its state beside the store and goes on from it.
export GRAVELOCK_CONFIG=$work/gravelock.conf
printf 'resume = yes\n' >"$GRAVELOCK_CONFIG"
service_pid=
tail_pid=
console_pid=
cleanup() {
  [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null || true
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ "$keep" = 1 ]; then
    echo "demo: kept $work (remove it with: rm -r $work)"
  else
    rm -rf -- "$work"
    echo "demo: removed $work (run scripts/demo.sh --keep to keep it)"
  fi
}
trap cleanup EXIT

# Waits until the service's output holds a line matching $1, for at most
# $2 seconds.
wait_for() {
  local pattern=$1 limit=$2 start=$SECONDS
  until grep -q -- "$pattern" "$work/gravemon.out" 2>/dev/null; do
    if ! kill -0 "$service_pid" 2>/dev/null; then echo "gravemon ended early" >&2; exit 1; fi
    if (( SECONDS - start > limit )); then echo "timed out waiting for: $pattern" >&2; exit 1; fi
    sleep 0.2
  done
}

say "A demo domain in $work"
"$domainctl" init --name DEMO
"$domainctl" user add alice
"$domainctl" user add bob
"$domainctl" user add carol --priv admin
"$domainctl" user list

start_service() {
  (cd "$work" && exec "$gravemon" /E=3 /F=1 /W=10 "/L=$work/GraveMON.LOG") >>"$work/gravemon.out" 2>&1 &
  service_pid=$!
}

say "Starting gravemon: limit 3 failures, forgive after 1 minute, watch every 10 s, resume = yes"
start_service
tail -n +1 -f "$work/gravemon.out" &
tail_pid=$!
wait_for "Start: Management Pipe Opened" 20

# --console: the console gravedesk beside the service, on this display.
if [ "$console" = 1 ]; then
  if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "demo: --console needs a display (DISPLAY or WAYLAND_DISPLAY)" >&2
  else
    say "Opening gravedesk beside the service (graph: 1-minute bars of 10 seconds)"
    # A profile of its own with 1-minute bars, and the graph minute cut to
    # 10 s, so the demo's traffic shows as bars while the demo runs.
    mkdir -p "$work/config/gravelock"
    printf '%s\n' '[Gravedesk]' 'GraphTime=hex:01000000' 'GraphDiv=hex:14000000' \
      >"$work/config/gravelock/Gravedesk.INI"
    XDG_CONFIG_HOME=$work/config GRAVELOCK_GRAPH_MINUTE_MS=10000 \
      "$bin/console/gravedesk" >"$work/gravedesk.out" 2>&1 &
    console_pid=$!
  fi
fi

say "Traffic: alice logs on, bob guesses his password three times from WKS07"
"$domainctl" audit logon alice --from WKS01
"$domainctl" audit fail bob --from WKS07
"$domainctl" audit fail bob --from WKS07
"$domainctl" audit fail alice --from WKS03
"$domainctl" audit fail bob --from WKS07
wait_for "User Account bob Disabled" 60
sleep 0.5
say "bob in the domain now"
"$domainctl" user show bob
"$domainctl" alerts

say "The report tool's view"
"$grvkrpt"

say "A crash: gravemon is killed with SIGKILL; carol fails once while no service runs"
kill -KILL "$service_pid"
wait "$service_pid" 2>/dev/null || true
"$domainctl" audit fail carol --from WKS09
start_service
wait_for "Start: State Resumed" 20
wait_for "Password Error By carol" 30
sleep 0.5
say "The report after the restart: the same table and counters, carol's failure counted once"
"$grvkrpt"

say "bob is forgiven after 1 minute; the forgive sweep runs every 2 minutes (waiting up to 4 minutes)"
wait_for "User Account bob Enabled" 240
sleep 0.5
"$domainctl" user show bob

say "The report after the forgive sweep"
"$grvkrpt"

say "Stopping the service with killgrvk (the user running this is the domain's administrator)"
"$killgrvk"
wait "$service_pid" || true
service_pid=
sleep 0.3
say "Demo finished"
if [ "$keep" = 1 ]; then echo "The activity log is $work/GraveMON.LOG"; fi
