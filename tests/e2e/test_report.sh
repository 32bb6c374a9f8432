#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# olvenk-fit's report of a folder of records, looked at in headless Chromium
# driven by Selenium: no console error, a row per record plus the failed
# ones, every picture loads, the columns sort as numbers.
set -euo pipefail
OLVENK="$1"
SRC="$2"
FIT="$(dirname "$OLVENK")/olvenk-fit"
WORK="$(mktemp -d /tmp/olvenk-report.XXXXXX)"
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
"$PY" "$SRC/tests/e2e/check_report.py" "$FIT" "$WORK" "$SHOTS/report.png"
