#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Two whole new runs while 20 busy processes compete for the processors: one
# at the scheduling this shell can get (real time as root), one as the
# ordinary user nobody in a scratch folder of its own. Each run must complete
# with a whole record and a timing line that says what scheduling it got.
# The timing figures are printed for the lab notebook but not judged: a test
# machine's load is nobody's to promise.
source "$(dirname "$0")/lib.sh"

# 20 beside 15 cores is the load the lab figures were measured with; a
# smaller machine gets fewer, so that the run still ends in reasonable time.
BUSY_COUNT="${E2E_BUSY:-$(( $(nproc) * 4 < 20 ? $(nproc) * 4 : 20 ))}"
BUSY_PIDS=()

start_busy() {
  for _ in $(seq "$BUSY_COUNT"); do
    # Bounded in any case, should this script die without its trap.
    timeout 250 sh -c 'while :; do :; done' &
    BUSY_PIDS+=($!)
  done
}

stop_busy() {
  for p in "${BUSY_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${BUSY_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  BUSY_PIDS=()
}
trap 'rc=$?; stop_busy; (exit $rc); cleanup' EXIT

# Starts the program in folder $1, through the command prefix in the rest,
# by way of a wrapper that start_app runs in place of the program (the same
# process, by exec); sets APP_PID and WIN.
REAL_OLVENK="$OLVENK"
start_app_in() {
  local dir="$1"
  shift
  {
    echo '#!/usr/bin/env bash'
    printf 'cd %q && exec' "$dir"
    printf ' %q' "$@" "$REAL_OLVENK"
    echo
  } >"$WORK/launch"
  chmod +x "$WORK/launch"
  OLVENK="$WORK/launch" start_app
}

# One new run under load in folder $1 (prefix in the rest); prints its timing line.
busy_run() {
  local dir="$1"
  shift
  start_app_in "$dir" "$@"
  local half=$(((WIN_H + 1) / 2))
  click_at 175 80       # the radio button beside "NEW RUN"
  start_busy
  click_at 757 20 0.2   # Start
  local step=0 deadline=$((SECONDS + 200))
  while ! grep -q '^tracking:' "$WORK/olvenk.log"; do
    xdotool mousemove $((WIN_X + 640)) $((WIN_Y + half - 200 + (step % 5) * 100))
    sleep 0.4
    step=$((step + 1))
    [ $SECONDS -lt $deadline ] || fail "the run did not end"
  done
  stop_busy
  local line
  line="$(grep '^tracking:' "$WORK/olvenk.log")"
  echo "$* ${OLVENK##*/}: $line"
  [[ "$line" =~ ^tracking:\ 3800\ frames\ in\ .*\;\ scheduling\ [a-z] ]] || fail "timing line: $line"
  for _ in $(seq 100); do
    [ -f "$dir/JUNK.dat" ] && break
    sleep 0.1
  done
  sleep 1
  python3 - "$dir/JUNK.dat" <<'PY' || fail "record in $dir is not whole"
import sys
data = open(sys.argv[1], "rb").read()
lines = data.split(b"\r\n")
assert lines[-1] == b"", "record does not end in CR LF"
lines = lines[:-1]
assert len(lines) == 10807, "lines: %d" % len(lines)
assert lines[0] == b"Real Handle" and lines[3601] == b"Target"
assert lines[7202] == b"Real Qc" and lines[10803] == b"End"
for section in (lines[1:3601], lines[3602:7202], lines[7203:10803]):
    for l in section:
        float(l[:9]), int(l[9:])
PY
  shot "busy_results_$(basename "$dir")"
  click_at 757 20 0.5   # STOP
  wait_exit 10
  [ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
  echo "$line" >>"$WORK/timing_lines"
}

# As whoever runs the test (root: real-time).
mkdir -p "$WORK/own"
busy_run "$WORK/own"
grep -q 'scheduling ' "$WORK/timing_lines" || fail "no scheduling field"

# As nobody: no right to real time, a folder it may write.
if [ "$(id -u)" -eq 0 ]; then
  scratch="$WORK/nobody"
  mkdir -p "$scratch"
  chown 65534:65534 "$scratch"
  chmod 755 "$WORK"
  busy_run "$scratch" setpriv --reuid=65534 --regid=65534 --clear-groups
  tail -1 "$WORK/timing_lines" | grep -q 'scheduling normal (no real-time: ' ||
    fail "nobody's run: $(tail -1 "$WORK/timing_lines")"
fi
echo "busy run: ok"
