#!/usr/bin/env bash
# Takes the README's picture of the live logon graph: a demo domain and
# gravemon in a temporary directory, traffic written to the audit trail with
# domainctl round after round, and gravedesk graphing it in a real X server
# (Xvfb, with twm for the title bar); a screenshot of the window goes to
# docs/live-graph.png (or $1). The graph runs 1-minute bars with the graph
# minute shortened to 10 seconds (GRAVELOCK_GRAPH_MINUTE_MS), so the picture
# takes about three minutes instead of half an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release >/dev/null
out=${1:-docs/live-graph.png}
rounds=${GRAPH_SHOT_ROUNDS:-16}

bin=$PWD/build/release
domainctl=$bin/lanserver/domainctl
work=$(mktemp -d /tmp/gravelock-graph.XXXXXX)
export GRAVELOCK_DOMAIN=$work/domain.db GRAVELOCK_RUNDIR=$work/run
export GRAVELOCK_BEEP_LOG=$work/beeps.log XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/xdg && mkdir -m 0700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$domainctl" init --name DEMO >/dev/null
for user in alice bob carol dave erin; do "$domainctl" user add "$user" >/dev/null; done
(cd "$work" && exec "$bin/service/gravemon" /E=3 /F=1 /W=10 "/L=$work/GraveMON.LOG") \
  >"$work/gravemon.out" 2>&1 &
pids+=($!)
until grep -q "Management Pipe Opened" "$work/gravemon.out" 2>/dev/null; do sleep 0.1; done

# One-minute bars, 20 of them, the window where the picture wants it.
mkdir -p "$XDG_CONFIG_HOME/gravelock"
printf '%s\n' '[Gravedesk]' 'GraphTime=hex:01000000' 'GraphDiv=hex:14000000' \
  'SavePositions=hex:01' 'Position=hex:3c0000003c000000bc020000a4010000' \
  >"$XDG_CONFIG_HOME/gravelock/Gravedesk.INI"

display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
export DISPLAY=:$display
Xvfb "$DISPLAY" -screen 0 1024x640x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
printf '%s\n' 'TitleFont "fixed"' 'ResizeFont "fixed"' 'MenuFont "fixed"' 'IconFont "fixed"' \
  'IconManagerFont "fixed"' 'RandomPlacement' 'UsePPosition "on"' >"$work/twmrc"
LANG=C LC_ALL=C twm -f "$work/twmrc" >"$work/twm.out" 2>&1 &
pids+=($!)

GRAVELOCK_GRAPH_MINUTE_MS=10000 "$bin/console/gravedesk" >"$work/gravedesk.out" 2>&1 &
pids+=($!)
window=
for _ in $(seq 100); do
  window=$(xdotool search --name "^Gravelock - " 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "gravedesk did not show its window" >&2; cat "$work/gravedesk.out" >&2; exit 1; }

# The demo's traffic, then more of the same, one round per bar: valid
# logons and bad passwords from a handful of workstations.
users=(alice bob carol dave erin)
echo "graph-screenshot: $rounds rounds of traffic, 10 s each"
for ((round = 0; round < rounds; round++)); do
  logons=$(( (round * 7) % 9 + 2 ))
  fails=$(( (round * 5) % 6 ))
  (( round % 5 == 3 )) && logons=0 fails=0  # a quiet interval
  for ((i = 0; i < logons; i++)); do
    "$domainctl" audit logon "${users[i % 5]}" --from "WKS0$((i % 9 + 1))" >/dev/null
  done
  for ((i = 0; i < fails; i++)); do
    "$domainctl" audit fail "${users[(i + round) % 5]}" --from "WKS1$((i % 9))" >/dev/null
  done
  sleep 10
done

eval "$(xdotool getwindowgeometry --shell "$window")"
# The frame: twm's title bar sits above the window's top-left corner.
import -window root -crop "$((WIDTH + 8))x$((HEIGHT + 50))+$((X - 4))+$((Y - 46))" +repage "$out"
echo "wrote $out"
