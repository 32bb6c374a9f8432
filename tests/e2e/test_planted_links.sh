#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A shared lab folder with the sticky bit (mode 1777) where user A (nobody)
# has planted links under the names user B's runs write, all leading to B's
# own files: the session log, the frame log and the kept JUNK.dat~. Written
# through, B's files would be replaced or appended to (the kernel's
# protected_symlinks guards only the links it follows itself). Each is
# refused with its name, the links stay, and B's files are as they were.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || { echo "planted links: skipped (needs root to act as two users)"; exit 0; }

B=65533
LAB="$WORK/lab"
HOME_B="$WORK/home_b"
mkdir -p "$LAB" "$HOME_B" "$XDG_DATA_HOME"
chmod 755 "$WORK"
chmod 1777 "$LAB"
chmod o+rx "$(dirname "$OLVENK")" || true
printf 'export PATH\n' >"$HOME_B/.profile"
printf "B's thesis\n" >"$HOME_B/thesis.txt"
chown -R "$B:$B" "$HOME_B" "$XDG_DATA_HOME"
profile_before="$(sha256sum <"$HOME_B/.profile")"
thesis_before="$(sha256sum <"$HOME_B/thesis.txt")"
as_a() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_a ln -s "$HOME_B/.profile" "$LAB/P07.session.csv"
as_a ln -s "$HOME_B/thesis.txt" "$LAB/JUNK.frames.csv"
run_as_b() {
  (cd "$LAB" && exec setpriv --reuid=$B --regid=$B --clear-groups env HOME="$HOME_B" "$OLVENK" "$@") \
    >>"$WORK/olvenk.log" 2>&1 &
  APP_PID=$!
}
check_b_files() {
  [ "$(sha256sum <"$HOME_B/.profile")" = "$profile_before" ] ||
    fail "B's .profile was changed: $(cat "$HOME_B/.profile")"
  [ "$(sha256sum <"$HOME_B/thesis.txt")" = "$thesis_before" ] || fail "B's thesis was changed"
  for link in P07.session.csv JUNK.frames.csv "$@"; do [ -L "$LAB/$link" ] || fail "$link is no longer the link"; done
}

# 1. A study: the session log is refused before any window.
printf 'difficulty,disturbance,block\n1,4,main\n' >"$LAB/study.csv"
run_as_b --protocol study.csv --participant P07
wait_log "Cannot write P07.session.csv: is a symbolic link; a session log is never written through one." 10
dismiss_error_box
wait_exit 10
[ "$APP_RC" = "1" ] || fail "exit status $APP_RC for the study"
check_b_files

# A run, tracked until its record is saved; sets nothing, fails on a timeout.
track_a_run() {
  find_window WIN '^OlvenkForm$' "the window did not appear"
  sleep 1
  read_geometry
  click_at 175 80      # NEW RUN
  click_at 757 20 0.2  # Start
  local half=$(((WIN_H + 1) / 2)) step=0 deadline=$((SECONDS + 100))
  until [ "$(grep -c '^tracking:' "$WORK/olvenk.log" || true)" -ge "$1" ]; do
    xdotool mousemove $((WIN_X + 640)) $((WIN_Y + half - 60 + (step % 2) * 120))
    sleep 0.5
    step=$((step + 1))
    [ $SECONDS -lt $deadline ] || fail "run $1 did not end"
  done
}

# 2. A plain run: the record is saved; the frame log is refused.
run_as_b
track_a_run 1
wait_log "Cannot write JUNK.frames.csv: is a symbolic link of another user; not written through it." 10
dismiss_error_box
check_b_files
python3 - "$LAB/JUNK.dat" <<'PY' || fail "JUNK.dat is not a whole record"
import sys
assert len(open(sys.argv[1], "rb").read().split(b"\r\n")[:-1]) == 10807
PY
[ "$(stat -c %u "$LAB/JUNK.dat")" = "$B" ] || fail "JUNK.dat is not B's"
first="$(sha256sum <"$LAB/JUNK.dat")"
sleep 1
read_geometry
click_at 757 20 0.5  # STOP
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC after the first run"

# 3. A second run over it, with JUNK.dat~ planted: the folder refuses the
# rename over A's link, and the copy is not written through it either, so
# the new run goes to the rescue file and JUNK.dat stays as it was.
as_a ln -s "$HOME_B/thesis.txt" "$LAB/JUNK.dat~"
run_as_b
track_a_run 2
wait_log "Cannot write JUNK.dat: the earlier record cannot be kept as JUNK.dat~" 10
grep -q "The run was saved to $XDG_DATA_HOME/olvenk/unsaved/JUNK-" "$WORK/olvenk.log" || fail "no rescue file named"
dismiss_error_box
check_b_files "JUNK.dat~"
[ "$(sha256sum <"$LAB/JUNK.dat")" = "$first" ] || fail "the first run's record was changed"
ls "$XDG_DATA_HOME/olvenk/unsaved/" | grep -q '^JUNK-.*\.dat$' || fail "no rescue file: $(ls -R "$XDG_DATA_HOME")"
ls -A "$LAB" | grep -q '\.tmp-' && fail "a temporary file was left: $(ls -A "$LAB")"
sleep 1
read_geometry
click_at 757 20 0.5  # STOP
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC after the second run"
echo "planted links: ok"
