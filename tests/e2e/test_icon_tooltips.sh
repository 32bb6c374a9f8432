#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# The window carries the program's icon for the title bar and the task list,
# and Auto and Fit show a tooltip when the pointer rests on them.
source "$(dirname "$0")/lib.sh"

python3 "$SRC/tests/e2e/make_record.py" "$WORK/fixture.dat"
start_app
# _NET_WM_ICON is what title bars and task lists draw: sizes, then ARGB pixels.
icon="$(xprop -id "$WIN" _NET_WM_ICON)"
[[ "$icon" == *"_NET_WM_ICON(CARDINAL) = "* ]] || fail "no window icon: $icon"
[[ "$(xprop -id "$WIN" WM_CLASS)" == *'"olvenk"'* ]] || fail "WM_CLASS: $(xprop -id "$WIN" WM_CLASS)"

start_stored fixture

# A tooltip window, mapped while the pointer rests on the button.
tooltip_shown() {
  local id
  for id in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    if xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q TOOLTIP &&
       xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then
      return 0
    fi
  done
  return 1
}
for button in "auto 492 8" "fit 673 8"; do
  read -r name x y <<<"$button"
  xdotool mousemove $((WIN_X + 300)) $((WIN_Y + 300))
  sleep 0.8
  ! tooltip_shown || fail "a tooltip is up before the pointer rests on $name"
  xdotool mousemove $((WIN_X + x)) $((WIN_Y + y))
  shown=""
  for _ in $(seq 30); do
    sleep 0.1
    tooltip_shown && { shown=1; break; }
  done
  sleep 0.3
  shot "tooltip_$name"
  [ -n "$shown" ] || fail "no tooltip on $name"
done
click_at 757 20 0.5
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
echo "icon and tooltips: ok"
