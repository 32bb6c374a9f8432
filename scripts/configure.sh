# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the scripts: olvenk_configure SOURCE BUILD [CMAKE ARGS...]
# configures BUILD with Ninja when it is new, and with the generator it was
# first configured with otherwise (cmake refuses to switch generators in an
# existing build folder, e.g. one made by a plain `cmake -S . -B build`).
olvenk_configure() {
  local source="$1" build="$2"
  shift 2
  local generator=Ninja
  if [ -f "$build/CMakeCache.txt" ]; then
    generator="$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt")"
  fi
  cmake -S "$source" -B "$build" -G "${generator:-Ninja}" "$@"
}
