#!/usr/bin/env bash
# Takes the README's picture of the console: a demo domain and gravemon in
# a temporary directory, gravedesk beside them in a real X server (Xvfb,
# with twm for the title bar), a few minutes of traffic in one-minute bars,
# its Graphs menu opened from the keyboard,
# and a screenshot of the screen into docs/gravedesk.png (or $1).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release >/dev/null
out=${1:-docs/gravedesk.png}

bin=$PWD/build/release
work=$(mktemp -d /tmp/gravelock-shot.XXXXXX)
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

"$bin/lanserver/domainctl" init --name DEMO >/dev/null
"$bin/lanserver/domainctl" user add alice >/dev/null
"$bin/lanserver/domainctl" user add bob >/dev/null
(cd "$work" && exec "$bin/service/gravemon" /E=3 /F=1 /W=10 "/L=$work/GraveMON.LOG") \
  >"$work/gravemon.out" 2>&1 &
pids+=($!)
until grep -q "Management Pipe Opened" "$work/gravemon.out" 2>/dev/null; do sleep 0.1; done

# A free display number.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
export DISPLAY=:$display
Xvfb "$DISPLAY" -screen 0 1024x640x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
# twm draws the title bar; its fonts from the core X fonts, windows placed
# where they ask to be.
printf '%s\n' 'TitleFont "fixed"' 'ResizeFont "fixed"' 'MenuFont "fixed"' 'IconFont "fixed"' \
  'IconManagerFont "fixed"' 'RandomPlacement' 'UsePPosition "on"' >"$work/twmrc"
LANG=C LC_ALL=C twm -f "$work/twmrc" >"$work/twm.out" 2>&1 &
pids+=($!)

# One-minute bars, ten of them, so a few minutes of traffic fill the graph.
mkdir -p "$XDG_CONFIG_HOME/gravelock"
printf '[Gravedesk]\nGraphTime=hex:01000000\nGraphDiv=hex:0a000000\n' \
  >"$XDG_CONFIG_HOME/gravelock/Gravedesk.INI"
"$bin/console/gravedesk" >"$work/gravedesk.out" 2>&1 &
desk=$!
pids+=($desk)
window=
for _ in $(seq 100); do
  window=$(xdotool search --name "^Gravelock - " 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "gravedesk did not show its window" >&2; cat "$work/gravedesk.out" >&2; exit 1; }
# Traffic for ${GRAVELOCK_SHOT_MINUTES:-3} graph minutes: valid logons and
# password failures, a different mix in each minute.
minutes=${GRAVELOCK_SHOT_MINUTES:-3}
for minute in $(seq "$minutes"); do
  for i in $(seq $((minute * 2 + 1))); do "$bin/lanserver/domainctl" audit logon alice --from WKS01; done
  for i in $(seq $((4 - minute % 3))); do "$bin/lanserver/domainctl" audit fail bob --from WKS07; done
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
