#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds the program and starts it in the current
# working directory (where "Distable" and the records are kept).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target olvenk olvenk-fit
exec "$root/build/olvenk"
