#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Standard error says once, at start-up, when runs will get no real time, and
# why: the ordinary user nobody (no real-time limit, not in group olvenk) is
# told before the setup screen shows, and not again when a run starts; root,
# who gets real time, is told nothing.
source "$(dirname "$0")/lib.sh"

notice='^olvenk: runs will get no real-time scheduling: '
count_notices() { grep -c -- "$notice" "$WORK/olvenk.log" || true; }

# Root: real time is there, so not a word of it.
start_app
[ "$(count_notices)" = "0" ] || fail "root was told: $(grep -- "$notice" "$WORK/olvenk.log")"
wmctrl -i -c "$WIN"
wait_exit 20
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"

[ "$(id -u)" -eq 0 ] || { echo "realtime notice: ok (root part only)"; exit 0; }
# nobody, in a folder it may write, by way of a wrapper that is the program
# itself (exec), so that APP_PID is the program's.
scratch="$WORK/nobody"
mkdir -p "$scratch"
chown 65534:65534 "$scratch"
chmod 755 "$WORK"
printf '#!/usr/bin/env bash\ncd %q && exec setpriv --reuid=65534 --regid=65534 --clear-groups %q\n' \
  "$scratch" "$OLVENK" >"$WORK/launch"
chmod +x "$WORK/launch"
OLVENK="$WORK/launch" start_app
# The group file decides which step the line names.
if getent group olvenk >/dev/null; then why="not in group olvenk"; else why="install the package for group olvenk"; fi
[ "$(count_notices)" = "1" ] || fail "$(count_notices) notices at start-up"
grep -qx -- "olvenk: runs will get no real-time scheduling: $why (see olvenk(1), DIAGNOSTICS)" "$WORK/olvenk.log" ||
  fail "notice: $(grep -- "$notice" "$WORK/olvenk.log")"
click_at 175 80        # NEW RUN: the priority is raised here
click_at 757 20 2      # Start; the run is under way
[ "$(count_notices)" = "1" ] || fail "told again during the run"
wmctrl -i -c "$WIN"
wait_exit 20
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
[ "$(count_notices)" = "1" ] || fail "$(count_notices) notices in all"
echo "realtime notice: ok"
