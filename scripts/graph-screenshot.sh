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
. scripts/screenshot-common.sh
out=${1:-docs/live-graph.png}
rounds=${GRAPH_SHOT_ROUNDS:-16}
shot_setup graph

"$domainctl" init --name DEMO >/dev/null
for user in alice bob carol dave erin; do "$domainctl" user add "$user" >/dev/null; done
shot_gravemon /E=3 /F=1 /W=10

# One-minute bars, 20 of them, the window where the picture wants it.
mkdir -p "$XDG_CONFIG_HOME/gravelock"
printf '%s\n' '[Gravedesk]' 'GraphTime=hex:01000000' 'GraphDiv=hex:14000000' \
  'SavePositions=hex:01' 'Position=hex:3c0000003c000000bc020000a4010000' \
  >"$XDG_CONFIG_HOME/gravelock/Gravedesk.INI"

shot_display
shot_gravedesk GRAVELOCK_GRAPH_MINUTE_MS=10000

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
