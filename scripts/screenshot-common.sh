# The steps the screenshot scripts share (console-screenshot.sh,
# graph-screenshot.sh, dialog-screenshots.sh); sourced from the repository's root, under set -euo
# pipefail. Sets bin, domainctl, work and pids; everything started is
# ended and the work directory removed on exit.

# shot_setup NAME: the three programs the pictures need, built in the
# preset GRAVELOCK_SHOT_PRESET names (default demo: Release, programs only;
# debug or release reuses that build), and a work directory
# /tmp/gravelock-NAME.XXXXXX holding the domain, the run directory and the
# console's settings.
shot_setup() {
  local preset=${GRAVELOCK_SHOT_PRESET:-demo}
  scripts/setup.sh --tests
  scripts/build.sh "$preset" --target gravemon gravedesk domainctl >/dev/null
  bin=$PWD/build/$preset
  domainctl=$bin/lanserver/domainctl
  work=$(mktemp -d "/tmp/gravelock-$1.XXXXXX")
  export GRAVELOCK_DOMAIN=$work/domain.db GRAVELOCK_RUNDIR=$work/run
  export GRAVELOCK_BEEP_LOG=$work/beeps.log XDG_CONFIG_HOME=$work/config
  export XDG_RUNTIME_DIR=$work/xdg && mkdir -m 0700 "$XDG_RUNTIME_DIR"
  pids=()
  trap shot_cleanup EXIT
}

shot_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# shot_gravemon SWITCHES...: gravemon in the work directory with its log
# there, once its management pipe is open.
shot_gravemon() {
  (cd "$work" && exec "$bin/service/gravemon" "$@" "/L=$work/GraveMON.LOG") \
    >"$work/gravemon.out" 2>&1 &
  pids+=($!)
  until grep -q "Management Pipe Opened" "$work/gravemon.out" 2>/dev/null; do sleep 0.1; done
}

# shot_display [TWMRC LINE...]: a real X server (Xvfb) on a free display,
# and twm for the title bars: its fonts from the core X fonts, windows
# placed where they ask to be, and the lines given.
shot_display() {
  local display=90
  while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
  done
  export DISPLAY=:$display
  Xvfb "$DISPLAY" -screen 0 1024x640x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  printf '%s\n' 'TitleFont "fixed"' 'ResizeFont "fixed"' 'MenuFont "fixed"' 'IconFont "fixed"' \
    'IconManagerFont "fixed"' 'RandomPlacement' 'UsePPosition "on"' "$@" >"$work/twmrc"
  LANG=C LC_ALL=C twm -f "$work/twmrc" >"$work/twm.out" 2>&1 &
  pids+=($!)
}

# shot_gravedesk [NAME=VALUE...]: gravedesk (with those variables set),
# once its window shows; the window's id in window.
shot_gravedesk() {
  env "$@" "$bin/console/gravedesk" >"$work/gravedesk.out" 2>&1 &
  pids+=($!)
  window=
  for _ in $(seq 100); do
    window=$(xdotool search --name "^Gravelock - " 2>/dev/null | head -n 1) && [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || {
    echo "gravedesk did not show its window" >&2
    cat "$work/gravedesk.out" >&2
    exit 1
  }
}
