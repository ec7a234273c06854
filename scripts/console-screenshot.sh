#!/usr/bin/env bash
# Takes the README's picture of the console: a demo domain and gravemon in
# a temporary directory, gravedesk beside them in a real X server (Xvfb,
# with twm for the title bar), a few minutes of traffic in one-minute bars,
# its Graphs menu opened from the keyboard,
# and a screenshot of the screen into docs/gravedesk.png (or $1).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/screenshot-common.sh
out=${1:-docs/gravedesk.png}
shot_setup shot

"$domainctl" init --name DEMO >/dev/null
"$domainctl" user add alice >/dev/null
"$domainctl" user add bob >/dev/null
shot_gravemon /E=3 /F=1 /W=10
shot_display

# One-minute bars, ten of them, so a few minutes of traffic fill the graph.
mkdir -p "$XDG_CONFIG_HOME/gravelock"
printf '[Gravedesk]\nGraphTime=hex:01000000\nGraphDiv=hex:0a000000\n' \
  >"$XDG_CONFIG_HOME/gravelock/Gravedesk.INI"
shot_gravedesk
# Traffic for ${GRAVELOCK_SHOT_MINUTES:-3} graph minutes: valid logons and
# password failures, a different mix in each minute.
minutes=${GRAVELOCK_SHOT_MINUTES:-3}
for minute in $(seq "$minutes"); do
  for i in $(seq $((minute * 2 + 1))); do "$domainctl" audit logon alice --from WKS01; done
  for i in $(seq $((4 - minute % 3))); do "$domainctl" audit fail bob --from WKS07; done
  sleep 61
done
sleep 1
# twm gives the keyboard to the window under the pointer.
xdotool mousemove 400 300
sleep 0.3
# The graph's start-up report, when there is one, is answered first.
xdotool key --clearmodifiers Return
sleep 0.5
if [ "${GRAVELOCK_SHOT_MENU:-1}" = 1 ]; then
  xdotool windowfocus --sync "$window"
  xdotool key --window "$window" alt+g
  sleep 0.7
fi
import -window root -crop 780x512+60+36 +repage "$out"
echo "wrote $out"
