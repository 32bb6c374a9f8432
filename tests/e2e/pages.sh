# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Shared start of the tests that look at olvenk-fit's pages in headless
# Chromium: no X server, a work folder of their own, kept when the check
# fails.
set -euo pipefail

OLVENK="$1"
SRC="$2"
FIT="$(dirname "$OLVENK")/olvenk-fit"

cleanup() {
  local rc=$?
  if [ $rc -ne 0 ]; then
    echo "--- kept $WORK ---" >&2
  else
    rm -rf "$WORK"
  fi
}

# Runs tests/e2e/$2 on olvenk-fit in a fresh folder /tmp/olvenk-$1.XXXXXX,
# with its screenshot $1.png in $E2E_SHOTS (or the folder's shots/).
check_page() {
  local name="$1" check="$2"
  WORK="$(mktemp -d "/tmp/olvenk-$name.XXXXXX")"
  SHOTS="${E2E_SHOTS:-$WORK/shots}"
  mkdir -p "$SHOTS"
  trap cleanup EXIT
  # Debian's Selenium belongs to Debian's Python, which another python3 on
  # PATH may not see.
  local py=/usr/bin/python3
  [ -x "$py" ] || py=python3
  "$py" "$SRC/tests/e2e/$check" "$FIT" "$WORK" "$SHOTS/$name.png"
}
