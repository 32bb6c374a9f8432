#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that building, packaging and running the
# program need; with --tests also those the tests add (test libraries,
# sanitizer and fuzzer compiler, Xvfb and the X tools, Chromium with
# Selenium, lintian). Only what is missing; works as root or through sudo.
set -euo pipefail

build_packages=(
  cmake g++ make ninja-build pkg-config
  libre2-dev
  # Boost.Math (headers only): the F and binomial distributions of the study.
  libboost-dev
  # libxcb1-dev: the X protocol headers the window's watch reads.
  qt6-base-dev libgl-dev libxcb1-dev
  dpkg-dev file
  # The window draws its text in DejaVu Sans Condensed (the -extra package).
  fonts-dejavu-core fonts-dejavu-extra
  # The Python module: pybind11 builds it; numpy and pandas are what it returns.
  pybind11-dev python3-pybind11 python3-dev python3-numpy python3-pandas
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  lintian desktop-file-utils man-db python3
  clang libclang-rt-dev
  xvfb xdotool wmctrl openbox x11-utils x11-apps imagemagick
  chromium chromium-driver python3-selenium
  # The Python module's tests, its example's plot and fit_all's progress bar.
  python3-pytest python3-matplotlib python3-tqdm
)

packages=("${build_packages[@]}")
case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
