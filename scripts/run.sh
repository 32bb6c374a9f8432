#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what building and running need (not the test tools), builds the
# program in build-run/, a folder of its own without tests, and starts it in
# the current working directory (where "Distable" and the records are kept).
# OLVENK_RUN_BUILD=DIR builds in DIR instead. JOBS=N sets the parallel build
# jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=configure.sh
source "$root/scripts/configure.sh"
bash "$root/scripts/install-deps.sh"
build="${OLVENK_RUN_BUILD:-$root/build-run}"
olvenk_configure "$root" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOLVENK_TESTS=OFF -DOLVENK_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target olvenk olvenk-fit
exec "$build/olvenk"
