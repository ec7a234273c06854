#!/usr/bin/env bash
# Takes the README's pictures of the Details and the service settings
# dialogs: a demo domain and gravemon in a temporary directory (bob
# disabled after three bad passwords, alice watched after one), gravedesk
# beside them in a real X server (Xvfb, with twm for the title bars), each
# dialog opened from the keyboard and shot with its frame into docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/screenshot-common.sh
details_out=${1:-docs/gravedesk-details.png}
settings_out=${2:-docs/gravedesk-settings.png}
shot_setup dialogs

"$domainctl" init --name DEMO >/dev/null
for user in alice bob carol; do "$domainctl" user add "$user" >/dev/null; done
shot_gravemon /E=3 /F=60 /W=10
"$domainctl" audit logon alice --from WKS03 >/dev/null
for _ in 1 2 3; do "$domainctl" audit fail bob --from WKS07 >/dev/null; done
"$domainctl" audit fail alice --from WKS03 >/dev/null
"$domainctl" audit fail carol --from WKS11 >/dev/null
# The service sees them at its next check.
for _ in $(seq 300); do
  grep -q "User Account bob Disabled" "$work/gravemon.out" && break
  sleep 0.1
done
grep -q "User Account bob Disabled" "$work/gravemon.out" || { cat "$work/gravemon.out" >&2; exit 1; }

shot_display 'DecorateTransients'

# No graph at start-up: the pictures are of the dialogs.
mkdir -p "$XDG_CONFIG_HOME/gravelock"
printf '[Gravedesk]\nAutoGraph=hex:01\n' >"$XDG_CONFIG_HOME/gravelock/Gravedesk.INI"
shot_gravedesk

find_window() {
  local found=
  for _ in $(seq 100); do
    found=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1) && [ -n "$found" ] && break
    sleep 0.1
  done
  [ -n "$found" ] || { echo "no window \"$1\"" >&2; cat "$work/gravedesk.out" >&2; exit 1; }
  echo "$found"
}

# X, Y, WIDTH, HEIGHT: where a window's inside lies on the screen.
geometry() {
  local info
  info=$(xwininfo -id "$1")
  X=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  WIDTH=$(sed -n 's/.*Width: *//p' <<<"$info")
  HEIGHT=$(sed -n 's/.*Height: *//p' <<<"$info")
}

# The window with twm's frame: its title bar above it and its border.
shoot() {
  local id=$1 out=$2
  geometry "$id"
  local top=$((Y - 22)) left=$((X - 2))
  [ "$top" -ge 0 ] || top=0
  [ "$left" -ge 0 ] || left=0
  import -window root -crop "$((WIDTH + 4))x$((HEIGHT + 24))+$left+$top" +repage "$out"
  [ -z "${SHOT_DEBUG:-}" ] || { import -window root "$out.root.png"; echo "geometry $X $Y $WIDTH $HEIGHT" >&2; }
  echo "wrote $out"
}

main=$window
sleep 1
xdotool mousemove 10 10
xdotool windowfocus --sync "$main"

# Status > Details, the bob line selected.
xdotool key --window "$main" alt+s
sleep 0.5
xdotool key d
details=$(find_window "Gravelock Details - All Accounts")
sleep 1
xdotool windowfocus --sync "$details"
geometry "$details"
# A click on the second line (bob) selects it.
xdotool mousemove $((X + 60)) $((Y + 52)) click 1
sleep 0.5
shoot "$details" "$details_out"
xdotool key Escape
sleep 0.5

# Config > Gravelock: the service settings.
xdotool windowfocus --sync "$main"
xdotool key --window "$main" alt+c
sleep 0.5
# Select Server is the first item, the service settings the second.
xdotool key Down
xdotool key Return
settings=$(find_window "Gravelock Settings")
sleep 1
shoot "$settings" "$settings_out"
xdotool key Escape
