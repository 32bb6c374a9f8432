#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# olvenk-fit's study page, looked at in headless Chromium driven by
# Selenium: linked from the report, its heat maps hold study.csv's values,
# tooltips follow the pointer, its tables sort.
set -euo pipefail
OLVENK="$1"
SRC="$2"
FIT="$(dirname "$OLVENK")/olvenk-fit"
WORK="$(mktemp -d /tmp/olvenk-study.XXXXXX)"
SHOTS="${E2E_SHOTS:-$WORK/shots}"
mkdir -p "$SHOTS"

cleanup() {
  local rc=$?
  if [ $rc -ne 0 ]; then
    echo "--- kept $WORK ---" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

# Debian's Selenium belongs to Debian's Python, which another python3 on
# PATH may not see.
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
"$PY" "$SRC/tests/e2e/check_study.py" "$FIT" "$WORK" "$SHOTS/study.png"
