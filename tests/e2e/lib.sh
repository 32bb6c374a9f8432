# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Shared helpers of the end-to-end tests: a private X server with a window
# manager, the program started in a fresh working directory, and ways to
# click its controls and read its screen.
set -euo pipefail

OLVENK="$1"
SRC="$2"
WORK="$(mktemp -d /tmp/olvenk-e2e.XXXXXX)"
SHOTS="${E2E_SHOTS:-$WORK/shots}"
# A run that cannot be saved goes to the data folder: keep the tests' there.
export XDG_DATA_HOME="$WORK/data"
mkdir -p "$SHOTS"
XVFB_PID=""
WM_PID=""
APP_PID=""

cleanup() {
  local rc=$?
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "$WM_PID" ] && kill "$WM_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  if [ $rc -ne 0 ]; then
    echo "--- program log ---" >&2
    cat "$WORK/olvenk.log" >&2 2>/dev/null || true
    echo "--- kept $WORK ---" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

start_display() {
  local fd_file="$WORK/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do
    [ -s "$fd_file" ] && break
    sleep 0.05
  done
  [ -s "$fd_file" ] || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$fd_file")"
  openbox >/dev/null 2>&1 &
  WM_PID=$!
  sleep 0.5
}

# Waits up to $4 seconds (10 by default) for a visible window whose name
# matches the pattern $2 and stores its id in the variable named $1; fails
# with "$3" when none appears.
find_window() {
  local -n found="$1"
  local tries=$((${4:-10} * 50))
  found=""
  for _ in $(seq "$tries"); do
    found="$(xdotool search --onlyvisible --name "$2" 2>/dev/null | head -1 || true)"
    [ -n "$found" ] && return 0
    sleep 0.02
  done
  fail "$3"
}

# Starts the program in $WORK and returns as soon as its window is on
# screen; sets APP_PID and WIN.
launch_app() {
  (cd "$WORK" && exec "$OLVENK") >"$WORK/olvenk.log" 2>&1 &
  APP_PID=$!
  find_window WIN '^OlvenkForm$' "the window did not appear"
}

# Starts the program in $WORK with the arguments after $1 and returns once a
# window whose name matches $1 is on screen and settled; sets APP_PID and WIN.
# The output is appended to the log, so that a second start keeps the first's.
start_app_with() {
  local pattern="$1"
  shift
  (cd "$WORK" && exec "$OLVENK" "$@") >>"$WORK/olvenk.log" 2>&1 &
  APP_PID=$!
  find_window WIN "$pattern" "no window named like '$pattern' appeared"
  sleep 1
  read_geometry
}

# Moves the mouse along a staircase in the window until the log holds $1
# timing lines, that is until the run under way has ended.
track_until() {
  local want="$1" step=0 deadline=$((SECONDS + 100))
  local half=$(((WIN_H + 1) / 2))
  local rows=($((half - 150)) $((half - 50)) $((half + 50)) $((half + 150)))
  while [ "$(grep -c '^tracking:' "$WORK/olvenk.log" || true)" -lt "$want" ]; do
    xdotool mousemove $((WIN_X + 640)) $((WIN_Y + ${rows[$((step % 4))]}))
    sleep 0.5
    step=$((step + 1))
    [ $SECONDS -lt $deadline ] || fail "run $want did not end"
  done
  sleep 2  # the record, its frame log and the results screen follow
}

# Starts the program in $WORK and lets it settle; sets APP_PID and WIN.
start_app() {
  launch_app
  sleep 1
  read_geometry
}

# Client area of $WIN in screen coordinates. (xdotool's own geometry counts
# the window manager's frame twice.)
read_geometry() {
  local info
  info="$(xwininfo -id "$WIN")"
  WIN_X=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  WIN_Y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  WIN_W=$(awk '/Width:/ {print $2}' <<<"$info")
  WIN_H=$(awk '/Height:/ {print $2}' <<<"$info")
}

# Clicks at client coordinates of the main window.
click_at() {
  # No --sync: it waits for a motion event, which never comes when the
  # pointer is already there.
  xdotool mousemove $((WIN_X + $1)) $((WIN_Y + $2))
  sleep 0.15
  xdotool click 1
  sleep "${3:-0.3}"
}

# Types the name $1 into FILE NAME in place of what it holds and clicks Start;
# then waits $2 seconds (1.5 by default) for the stored record's analysis or
# the error box.
start_stored() {
  click_at 100 130  # FILE NAME
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 30 "$1"
  click_at 757 20 "${2:-1.5}"  # Start
}

shot() {
  import -window root "$SHOTS/$1.png"
}

# Colour of a client pixel in the last screenshot $1 as "r,g,b".
pixel() {
  convert "$SHOTS/$1.png" -format "%[fx:int(255*p{$((WIN_X + $2)),$((WIN_Y + $3))}.r)],%[fx:int(255*p{$((WIN_X + $2)),$((WIN_Y + $3))}.g)],%[fx:int(255*p{$((WIN_X + $2)),$((WIN_Y + $3))}.b)]" info:
}

# Waits for the program to exit and sets APP_RC to its status ("timeout" if
# it did not exit). Not to be called in a subshell: only this shell can reap
# the program.
wait_exit() {
  local limit=${1:-20}
  APP_RC="timeout"
  for _ in $(seq $((limit * 10))); do
    if ! kill -0 "$APP_PID" 2>/dev/null; then
      APP_RC=0
      wait "$APP_PID" || APP_RC=$?
      APP_PID=""
      return 0
    fi
    sleep 0.1
  done
}

# Waits until the program's log holds a line matching $1.
wait_log() {
  local limit=${2:-20}
  for _ in $(seq $((limit * 10))); do
    grep -q -- "$1" "$WORK/olvenk.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "log never showed '$1'"
}

# The program's error messages in its log: its "olvenk:" lines but the notices
# that a start may give (the table file built, no real time for the user).
errors_shown() {
  grep 'olvenk:' "$WORK/olvenk.log" |
    grep -v -e '^olvenk: built Distable ' -e '^olvenk: runs will get no real-time ' || true
}

# Closes the error box by pressing Return in it.
dismiss_error_box() {
  local box=""
  find_window box '^olvenk$' "no error box" 5
  xdotool windowactivate --sync "$box" key Return 2>/dev/null || xdotool key Return
  sleep 0.3
}

start_display
