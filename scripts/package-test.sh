#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package, unpacks it into a scratch root and checks what
# it ships: the installed executables' --version, --help and an analysis of
# a record, the menu entry (valid, and starting the program in the home
# folder), the manual pages, the real-time group's limits file and postinst,
# the Python module (imported from the unpacked package, and a simulate),
# and lintian; as root it then installs and removes the package twice with
# apt-get and leaves olvenk installed or not as it found it. PACKAGE_SHOT=
# FILE.png keeps a screenshot of the installed program started from the menu
# entry; JOBS sets the build's parallel jobs (all cores by default).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

# shellcheck source=configure.sh
source "$root/scripts/configure.sh"
olvenk_configure "$root" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs="${JOBS:-$(nproc)}"
cmake --build "$build" -j "$jobs" >/dev/null
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
deb="$(ls "$build"/package/olvenk_*.deb)"

work="$(mktemp -d /tmp/olvenk-package.XXXXXX)"
xvfb_pid=""
wm_pid=""
app_pid=""
install_state=""  # olvenk's dpkg state before the install cycles, once they began
cleanup() {
  local rc=$?
  [ -z "$install_state" ] || restore_install_state || rc=1
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if [ $rc -eq 0 ]; then rm -rf "$work"; else echo "package-test: kept $work" >&2; fi
}
trap cleanup EXIT
fail() {
  echo "package-test: FAIL: $*" >&2
  exit 1
}

echo "package-test: $(basename "$deb"), $(stat -c %s "$deb") bytes"
version="$(dpkg-deb -f "$deb" Version)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "package-test: Depends: $depends"
# Without dpkg-shlibdeps the field would be empty.
[[ "$depends" == *libqt6widgets6* && "$depends" == *libc6* ]] || fail "Depends lacks the shared libraries"
# apt can install it here: every package in Depends exists and fits.
# --reinstall makes apt plan the install, and print its "Inst olvenk" line,
# also where this very version is installed already (a machine set up as
# the README says); otherwise it only says it is the newest version.
apt_log="$work/apt-simulate.log"
apt_rc=0
LC_ALL=C apt-get install -s --reinstall "$deb" >"$apt_log" 2>&1 || apt_rc=$?
apt_why() {
  # apt's own errors and its plan for olvenk, not its notes on other packages.
  grep -E '^(E:|W:|Inst |Remv | olvenk|  Depends:)' "$apt_log" | head -8 | tr '\n' ' '
}
[ $apt_rc -eq 0 ] || fail "apt-get install -s --reinstall $deb: exit status $apt_rc: $(apt_why)"
grep -Eq "^Inst olvenk (\[[^]]*\] )?\($version local-deb" "$apt_log" ||
  fail "apt-get install -s --reinstall $deb would not install olvenk $version: $(apt_why)"
! grep -q '^Remv ' "$apt_log" || fail "installing the package would remove others: $(apt_why)"
project_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ "$version" = "$project_version" ] || fail "package version $version, project version $project_version"

dpkg -x "$deb" "$work/root"
usr="$work/root/usr"
for f in bin/olvenk bin/olvenk-fit share/applications/olvenk.desktop \
    share/icons/hicolor/scalable/apps/olvenk.svg share/man/man1/olvenk.1.gz \
    share/man/man1/olvenk-fit.1.gz share/doc/olvenk/copyright share/doc/olvenk/changelog.gz \
    share/doc/olvenk/examples/conditions.csv share/doc/olvenk/examples/study-design.csv; do
  [ -f "$usr/$f" ] || fail "the package lacks /usr/$f"
done

# Real time for the lab's users: a limits file for group olvenk, kept as a
# conffile, and a postinst that makes the group.
limits=etc/security/limits.d/olvenk.conf
# (grep -q would stop reading early, and pipefail take dpkg-deb's SIGPIPE for a failure.)
dpkg-deb -c "$deb" >"$work/contents.txt"
grep -Eq "^-rw-r--r-- root/root +[0-9]+ .* \./$limits\$" "$work/contents.txt" ||
  fail "the package lacks /$limits (root-owned, mode 644)"
rules="$(grep -Ev '^[[:space:]]*(#|$)' "$work/root/$limits" | tr -s ' \t' ' ')"
[ "$rules" = "$(printf '@olvenk - rtprio 20\n@olvenk - memlock unlimited')" ] ||
  fail "/$limits grants: $rules"
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/$limits" ] ||
  fail "conffiles: $(tr '\n' ' ' <"$work/control/conffiles")"
[ -x "$work/control/postinst" ] || fail "no executable postinst"
sh -n "$work/control/postinst" || fail "the postinst is not valid sh"
grep -q 'addgroup --quiet --system olvenk' "$work/control/postinst" || fail "the postinst makes no group olvenk"
[[ ", $depends," == *", adduser,"* ]] || fail "Depends lacks adduser, which the postinst calls"

# lintian does not compare the changelog with the package version.
top="$(zcat "$usr/share/doc/olvenk/changelog.gz" | head -1)"
[[ "$top" == "olvenk ($version) "* ]] || fail "packaging/changelog starts with '$top', not version $version"

# --version needs no display: it must answer before Qt looks for one.
out="$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$usr/bin/olvenk" --version)" ||
  fail "olvenk --version failed"
[ "$out" = "olvenk $version" ] || fail "olvenk --version printed '$out'"
# Among other options --version still answers; after -- it is a record name.
for args in "--version" "--gain 5 --version x.dat"; do
  # shellcheck disable=SC2086
  out="$("$usr/bin/olvenk-fit" $args)" || fail "olvenk-fit $args failed"
  [ "$out" = "olvenk-fit $version" ] || fail "olvenk-fit $args printed '$out'"
done
rc=0
(cd "$work" && "$usr/bin/olvenk-fit" -- --version >/dev/null 2>&1) || rc=$?
[ $rc -eq 1 ] || fail "olvenk-fit -- --version: exit status $rc, not 1 (a missing record)"
"$usr/bin/olvenk-fit" --help >"$work/help.txt" || fail "olvenk-fit --help failed"
grep -q '^usage: olvenk-fit ' "$work/help.txt" || fail "olvenk-fit --help printed no usage line"
grep -q -- '--version' "$work/help.txt" || fail "olvenk-fit --help does not list --version"

# The installed tool analyses a record exactly as the build tree's does.
mkdir "$work/data"
python3 "$root/tests/e2e/make_record.py" "$work/data/fixture.dat"
(cd "$work/data" && "$usr/bin/olvenk-fit" fixture.dat) >"$work/row.csv" || fail "olvenk-fit fixture.dat failed"
(cd "$work/data" && "$build/olvenk-fit" fixture.dat) >"$work/row-build.csv"
cat "$work/row.csv"
[ "$(sed -n 2p "$work/row.csv" | cut -d, -f1-8)" = "fixture.dat,3600,1,5,20,8,20,0" ] ||
  fail "unexpected row: $(sed -n 2p "$work/row.csv")"
cmp -s "$work/row.csv" "$work/row-build.csv" || fail "installed and built olvenk-fit disagree"
# The Python module from the unpacked package, not the build tree's: its
# simulation of the record is the installed tool's row. -I keeps PYTHONPATH
# and the user's site out; -B writes no bytecode into the package's folders.
py_dir="$usr/lib/python3/dist-packages"
[ -f "$py_dir/olvenk/__init__.py" ] && compgen -G "$py_dir/olvenk/_core.*.so" >/dev/null ||
  fail "the package lacks the Python module in /usr/lib/python3/dist-packages/olvenk"
[[ ", $depends," == *", python3-numpy,"* && ", $depends," == *", python3-pandas,"* ]] ||
  fail "Depends lacks python3-numpy or python3-pandas, which the module needs"
(cd "$work/data" && /usr/bin/python3 -I -B - "$py_dir" "$work/row.csv" <<'PY'
import csv, sys
sys.path.insert(0, sys.argv[1])
import olvenk
assert olvenk.__file__.startswith(sys.argv[1]), olvenk.__file__
row = list(csv.DictReader(open(sys.argv[2])))[0]
sim = olvenk.simulate("fixture.dat")
assert sim.fit_error_percent == float(row["fit_error_percent"]), (sim.fit_error_percent, row)
assert len(sim.model) == int(row["samples"])
print("package-test: the installed module simulates fixture.dat: %r %%" % sim.fit_error_percent)
PY
) || fail "the installed Python module's simulate failed or disagrees with olvenk-fit"
# Drawing the results screen loads Qt's offscreen platform plugin from the system.
(cd "$work/data" && env -u DISPLAY "$usr/bin/olvenk-fit" --png fixture.png fixture.dat >/dev/null) ||
  fail "olvenk-fit --png failed"
[ "$(head -c 8 "$work/data/fixture.png" | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] ||
  fail "olvenk-fit --png wrote no PNG"

# Not even a hint: the validator exits 0 on hints, so its output is the test.
validate="$(desktop-file-validate "$usr/share/applications/olvenk.desktop" 2>&1)" ||
  fail "desktop-file-validate: $validate"
[ -z "$validate" ] || fail "desktop-file-validate: $validate"
python3 -c 'import sys, xml.etree.ElementTree as E; assert E.parse(sys.argv[1]).getroot().tag.endswith("svg")' \
  "$usr/share/icons/hicolor/scalable/apps/olvenk.svg" || fail "the icon is not an SVG document"

for page in olvenk olvenk-fit; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$usr/share/man/man1/$page.1.gz" \
    >"$work/$page.txt" 2>"$work/$page.err" || fail "man -l $page.1.gz failed"
  [ ! -s "$work/$page.err" ] || fail "man $page: $(cat "$work/$page.err")"
  grep -q '^EXIT STATUS' "$work/$page.txt" || fail "man $page has no EXIT STATUS section"
done

echo "package-test: lintian"
lintian --fail-on error "$deb" || fail "lintian reported errors"

# The menu entry's command, split as a launcher splits it (the Desktop Entry
# rules: string escapes first, then shell-like quoting; no field codes here).
mapfile -d '' -t exec_argv < <(python3 - "$usr/share/applications/olvenk.desktop" <<'PY'
import shlex, sys
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("Exec="):
        value = line[5:].rstrip("\n")
        value = value.replace("\\\\", "\0").replace("\\s", " ").replace("\\n", "\n")
        value = value.replace("\\t", "\t").replace("\\r", "\r").replace("\0", "\\")
        if "%" in value:
            sys.exit("field codes in Exec")
        sys.stdout.write("".join(a + "\0" for a in shlex.split(value)))
PY
)
[ ${#exec_argv[@]} -gt 0 ] || fail "no Exec line in the desktop entry"

# Started from the menu, whatever folder the menu runs in, the program builds
# its Distable in the user's home folder.
home="$work/home"
mkdir "$home"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
openbox >/dev/null 2>&1 &
wm_pid=$!
# A window mapped before the window manager runs may never be shown.
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' || fail "openbox did not start"
(cd / && HOME="$home" PATH="$usr/bin:$PATH" \
  exec "${exec_argv[@]}" >"$work/olvenk.log" 2>&1) &
app_pid=$!
win=""
for _ in $(seq 200); do
  win="$(xdotool search --onlyvisible --name '^OlvenkForm$' 2>/dev/null | head -1 || true)"
  [ -n "$win" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended: $(cat "$work/olvenk.log")"
  sleep 0.1
done
[ -n "$win" ] || fail "the window did not appear in 20 s: $(cat "$work/olvenk.log")"
sleep 1
[ "$(stat -c %s "$home/Distable" 2>/dev/null || echo 0)" = "432000" ] ||
  fail "no Distable in the home folder"
[ ! -e /Distable ] || fail "a Distable appeared in /"
[ -z "${PACKAGE_SHOT:-}" ] || import -window root "$PACKAGE_SHOT"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""

# Installed and removed twice by apt-get: the second install finds the
# group made by the first and the conffile its removal kept. Only as root;
# the lock timeout waits out another apt run on a shared machine.
apt_do() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=300 "$@" >>"$work/apt.log" 2>&1 ||
    fail "apt-get $*: $(grep -E '^(E|W):' "$work/apt.log" | tail -3 | tr '\n' ' ')"
}
dpkg_state() { dpkg-query -W -f='${db:Status-Status}' olvenk 2>/dev/null || echo not-installed; }
group_before=""
restore_install_state() {
  local state="$install_state" now
  install_state=""
  now="$(dpkg_state)"
  case "$state" in
    installed) [ "$now" = installed ] || apt_do install "$deb" ;;
    config-files) [ "$now" = not-installed ] || apt_do remove olvenk ;;
    *) [ "$now" = not-installed ] || apt_do purge olvenk ;;
  esac
  # A group this test made goes too; one that was there stays.
  if [ -z "$group_before" ] && getent group olvenk >/dev/null; then delgroup --quiet --system olvenk; fi
  echo "package-test: olvenk left $(dpkg_state) as found ($state)"
}
if [ "$(id -u)" -eq 0 ]; then
  install_state="$(dpkg_state)"
  old_version="$(dpkg-query -W -f='${Version}' olvenk 2>/dev/null || true)"
  [ "$install_state" != installed ] || [ "$old_version" = "$version" ] ||
    echo "package-test: note: olvenk $old_version is installed; it is left at $version"
  group_before="$(getent group olvenk || true)"
  for round in 1 2; do
    apt_do install "$deb"
    [ "$(dpkg_state)" = installed ] || fail "round $round: olvenk is $(dpkg_state) after apt-get install"
    getent group olvenk >/dev/null || fail "round $round: no group olvenk after the install"
    cmp -s "/$limits" "$work/root/$limits" || fail "round $round: /$limits differs from the package's"
    [ "$(/usr/bin/olvenk --version)" = "olvenk $version" ] || fail "round $round: installed olvenk --version"
    (cd / && /usr/bin/python3 -I -B -c 'import olvenk; assert olvenk.__file__.startswith("/usr/lib/python3/dist-packages/")') ||
      fail "round $round: the system's python3 does not import the installed module"
    apt_do remove olvenk
    [ "$(dpkg_state)" = config-files ] || fail "round $round: olvenk is $(dpkg_state) after apt-get remove"
    [ ! -e /usr/bin/olvenk ] || fail "round $round: /usr/bin/olvenk left after the removal"
    [ ! -e /usr/lib/python3/dist-packages/olvenk ] || fail "round $round: the Python module left after the removal"
    [ -f "/$limits" ] || fail "round $round: the removal took the conffile /$limits"
    getent group olvenk >/dev/null || fail "round $round: the removal took the group"
  done
  echo "package-test: installed and removed twice"
  restore_install_state
  [ "$(dpkg_state)" != not-installed ] || [ ! -e "/$limits" ] || fail "/$limits left after the purge"
else
  echo "package-test: not root: the install and removal are not tried"
fi

echo "package-test: passed (olvenk $version)"
