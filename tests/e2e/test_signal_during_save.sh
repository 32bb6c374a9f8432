#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# SIGTERM while the record is being saved: the program finishes the record
# and its frame log, and only then ends, by the signal. (It used to end at
# once, leaving no JUNK.dat and the run in a hidden temporary file.) The
# hidden temporary file a killed run left is removed at the next start.
source "$(dirname "$0")/lib.sh"

# The save is made slow enough to be caught: each temporary file's fsync
# waits 3 s first (a shim loaded before the C library's fsync).
cat >"$WORK/slow_fsync.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int fsync(int fd) {
  char link[64], name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, name, sizeof name - 1);
  if (n > 0) {
    name[n] = '\0';
    if (strstr(name, ".tmp-")) sleep(3);
  }
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}
C
cc -shared -fPIC -o "$WORK/slow_fsync.so" "$WORK/slow_fsync.c" -ldl || fail "cannot build the fsync shim"

# Left by a run killed during its save: its writer is gone.
gone="$(sh -c 'echo $$')"
printf 'half a record' >"$WORK/.JUNK.dat.tmp-$gone-aB3xYz"
printf 'a note' >"$WORK/.notes"

(cd "$WORK" && exec env LD_PRELOAD="$WORK/slow_fsync.so" "$OLVENK") >"$WORK/olvenk.log" 2>&1 &
APP_PID=$!
find_window WIN '^OlvenkForm$' "the window did not appear"
sleep 1
read_geometry
[ ! -e "$WORK/.JUNK.dat.tmp-$gone-aB3xYz" ] || fail "the killed run's temporary file is still there"
[ -f "$WORK/.notes" ] || fail "a file not of the program's was removed"

click_at 175 80       # NEW RUN
click_at 757 20 0.2   # Start
half=$(((WIN_H + 1) / 2))
step=0
deadline=$((SECONDS + 100))
until ls -A "$WORK" | grep -q '^\.JUNK\.dat\.tmp-'; do
  xdotool mousemove $((WIN_X + 640)) $((WIN_Y + half - 60 + (step % 2) * 120))
  sleep 0.2
  step=$((step + 1))
  [ $SECONDS -lt $deadline ] || fail "the save did not begin"
done
kill -TERM "$APP_PID"
wait_exit 20
[ "$APP_RC" = "143" ] || fail "exit status $APP_RC (not ended by SIGTERM after the save)"

python3 - "$WORK/JUNK.dat" <<'PY' || fail "JUNK.dat is not a whole record"
import sys
lines = open(sys.argv[1], "rb").read().split(b"\r\n")[:-1]
assert len(lines) == 10807, "lines: %d" % len(lines)
PY
[ -s "$WORK/JUNK.frames.csv" ] || fail "no frame log"
[ "$(wc -l <"$WORK/JUNK.frames.csv")" -ge 3801 ] || fail "the frame log is short"
ls -A "$WORK" | grep -q '\.tmp-' && fail "a temporary file was left: $(ls -A "$WORK")"
echo "signal during save: ok"
