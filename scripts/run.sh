#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it in the current
# working directory (where "Distable" and the records are kept).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target olvenk olvenk-fit
exec "$root/build/olvenk"
