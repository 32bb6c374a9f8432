#!/usr/bin/env bash
# A stored record analysed without a new run: results screen, each review
# control, STOP, exit status 0, and no file written.
source "$(dirname "$0")/lib.sh"

python3 "$SRC/tests/e2e/make_record.py" "$WORK/fixture.dat"
before="$(sha256sum "$WORK/fixture.dat")"
start_app
shot setup
# The setup screen: black client area, Start visible.
[ "$(pixel setup 600 400)" = "0,0,0" ] || fail "setup screen not black"

# Type the record's name and start without "NEW RUN".
click_at 100 130
xdotool key --clearmodifiers ctrl+a BackSpace
xdotool type --delay 30 fixture
click_at 757 20 1.5
shot results

center=$((WIN_H / 2))
# Person: +100 in the first half of the columns, -100 in the second (aqua).
[ "$(pixel results 300 $((center - 100)))" = "0,255,255" ] || fail "person trace not at +100: $(pixel results 300 $((center - 100)))"
[ "$(pixel results 1000 $((center + 100)))" = "0,255,255" ] || fail "person trace not at -100"
# The grey zero line, the texts.
[ "$(pixel results 700 $center)" != "0,0,0" ] || fail "no zero line"
grep -q "Invalid\|error" "$WORK/olvenk.log" && fail "errors shown: $(cat "$WORK/olvenk.log")"

# One step up on the gain, Expand, the track bar, Auto.
click_at 252 13 0.5
shot gain_up
click_at 611 8 0.5
shot expanded
click_at 600 36 0.5
shot scrolled
click_at 492 8 3
shot auto
title="$(xdotool getwindowname "$WIN")"
[[ "$title" =~ ^-?[0-9]+$ ]] || fail "caption after Auto is '$title'"

click_at 757 20 0.5
rc="$(wait_exit 10)"
[ "$rc" = "0" ] || fail "exit status $rc"
[ "$(sha256sum "$WORK/fixture.dat")" = "$before" ] || fail "the record was changed"
extra="$(cd "$WORK" && ls | grep -v -e '^fixture.dat$' -e '^Distable$' -e '^olvenk.log$' -e '^shots$' -e '^display$' || true)"
[ -z "$extra" ] || fail "files written: $extra"
echo "stored record: ok (caption $title)"
