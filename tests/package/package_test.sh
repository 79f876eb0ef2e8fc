#!/usr/bin/env bash
# The Debian package on this machine: built by scripts/package (which fails on a
# lintian error or warning), installed, its daemon job and units, its programs on the
# PATH, its menu entry and manual pages in place, purged, and nothing of it left. It installs a real package as root, so it runs only where no
# installation of the system is there to be disturbed; otherwise it says why and
# exits with 77, which ctest counts as skipped. Whatever happens, the package is
# purged again on the way out.
#
#   tests/package/package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
top=$1
build=$2

name=mirvane
app=/opt/Mirvane/Mirvane.app/Contents/MacOS
job=/Library/LaunchDaemons/com.quorvel.mirvane.daemon.plist
units=/etc/systemd/system
service=$units/com.quorvel.mirvane.daemon.service
path=$units/com.quorvel.mirvane.daemon.path
wanted=$units/paths.target.wants/com.quorvel.mirvane.daemon.path
apt=(apt-get -o DPkg::Lock::Timeout=300 -y -q)

# apt waits for dpkg's lock by itself, but not for its own cache lock, which another
# apt run on the machine (a package installation elsewhere) may hold for a while.
apt_run() {
  local log=$1 attempt
  shift
  for attempt in $(seq 60); do
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" "$@" >"$log" 2>&1 && return 0
    grep -qE 'Could not get lock|Unable to acquire|Unable to lock' "$log" || return 1
    sleep 5
  done
  return 1
}

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root rights"
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed'; then
  skip "package $name is installed on this machine; the test would remove it"
fi
for existing in /opt/Mirvane "$job" "$service" "$path"; do
  [ ! -e "$existing" ] || skip "$existing exists; the test would take it away"
done

work=$(mktemp -d)
installed=0
cleanup() {
  status=$?
  if ((installed)) && dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed'; then
    echo "cleaning up: purging $name" >&2
    apt_run "$work/cleanup.log" purge "$name" || dpkg --purge "$name" || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT

echo "== build and lintian"
deb=$("$top/scripts/package" --no-build --build-dir "$build" --output "$work")
[ -f "$deb" ] || fail "scripts/package made no package"

# What the package holds, and which of those paths the machine had already (/usr,
# /opt, ...): those must still be there afterwards, the others gone.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' >"$work/contents"
bundle=/opt/Mirvane/Mirvane.app/Contents
nautilus_module="$(pkg-config --variable=extensiondir libnautilus-extension-4)/libnautilus-mirvane.so"
for expected in "$app/mirvaned" "$app/mirvane-utils" "$app/mirvane-sync" $bundle/Info.plist \
  "$bundle/PlugIns/Mirvane Finder Integration.appex/Contents/MacOS/Mirvane Finder Integration" \
  "$bundle/PlugIns/Mirvane Finder Integration.appex/Contents/Resources/synced.icns" \
  $bundle/Library/LoginItems/MirvaneLauncher.app/Contents/MacOS/MirvaneLauncher \
  $bundle/Library/LoginItems/MirvaneLauncher.app/Contents/Info.plist \
  "$nautilus_module" /usr/share/icons/hicolor/128x128/emblems/emblem-mirvane-synced.png \
  /usr/bin/launchctl /usr/bin/mirvanectl /usr/bin/mirvane-sync /usr/share/applications/com.quorvel.mirvane.desktop \
  /usr/share/man/man8/mirvaned.8.gz /usr/share/man/man1/mirvanectl.1.gz /usr/share/man/man1/mirvane-sync.1.gz \
  /usr/share/man/man8/mirvane-utils.8.gz /usr/share/man/man1/launchctl.1.gz \
  /usr/share/doc/$name/README.md /usr/share/doc/$name/copyright; do
  grep -qxF "$expected" "$work/contents" || fail "the package lacks $expected"
done
: >"$work/preexisting"
while IFS= read -r entry; do
  [ -e "$entry" ] && echo "$entry" >>"$work/preexisting"
done <"$work/contents"

echo "== install"
installed=1
apt_run "$work/install.log" install --no-install-recommends "$deb" ||
  { cat "$work/install.log" >&2; fail "installation failed"; }
cat "$work/install.log"
dpkg-query -W -f='${Status}\n' "$name" | grep -qx 'install ok installed' || fail "$name is not installed"
grep -q 'Done stuff' "$work/install.log" || fail "the installer did not run"
if [ ! -d /run/systemd/system ]; then
  grep -q 'mirvaned starts once systemd runs' "$work/install.log" || fail "no word that the daemon waits for systemd"
fi

[ "$(readlink -f /bin/launchctl)" = "$(readlink -f /usr/bin/launchctl)" ] || fail "/bin/launchctl is not ours"

# What a user finds: the programs on the PATH, the menu entry, the manual pages.
[ "$(command -v mirvane-sync)" = /usr/bin/mirvane-sync ] || fail "mirvane-sync is not on the PATH"
[ "$(readlink -f /usr/bin/mirvane-sync)" = "$app/mirvane-sync" ] || fail "/usr/bin/mirvane-sync is not the bundle's"
mirvane-sync --help | grep -q MIRVANE_ROOT || fail "mirvane-sync --help from the PATH"
mirvanectl --help | grep -q MIRVANE_ROOT || fail "mirvanectl --help from the PATH"
desktop-file-validate /usr/share/applications/com.quorvel.mirvane.desktop || fail "the desktop entry is not valid"
grep -qx 'Exec=mirvane-sync' /usr/share/applications/com.quorvel.mirvane.desktop || fail "the desktop entry's program"
for page in mirvaned:8 mirvanectl:1 mirvane-sync:1 mirvane-utils:8 launchctl:1; do
  [ "$(man -w "${page#*:}" "${page%:*}" 2>/dev/null)" = "/usr/share/man/man${page#*:}/${page%:*}.${page#*:}.gz" ] ||
    fail "man ${page#*:} ${page%:*} does not find the package's page"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "/usr/share/man/man${page#*:}/${page%:*}.${page#*:}.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man ${page%:*}: $warnings"
done
[ -f "$job" ] || fail "no job file $job"
[ "$(stat -c '%a %U' "$job")" = "644 root" ] || fail "job file mode or owner: $(stat -c '%a %U' "$job")"
program=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["Program"])' "$job")
[ "$program" = "$app/mirvaned" ] || fail "the job runs $program"
grep -qxF "ExecStart=:@\"$app/mirvaned\" \"$app/mirvaned\"" "$service" || fail "$service does not run the daemon"
grep -qxF 'PathExists=/tmp/mirvane-daemon.launch' "$path" || fail "$path lacks the /tmp marker"
grep -qxF 'PathExists=/var/run/mirvane-daemon.launch' "$path" || fail "$path lacks the /var/run marker"
[ "$(readlink "$wanted")" = "$path" ] || fail "the path unit is not enabled"
systemd-analyze verify "$service" "$path" || fail "systemd-analyze verify refuses the units"
dpkg -L "$name" | grep -vx "/\\." >"$work/listed"

echo "== purge"
apt_run "$work/purge.log" purge "$name" ||
  { cat "$work/purge.log" >&2; fail "purge failed"; }
installed=0
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed'; then fail "$name is still installed"; fi
left=()
while IFS= read -r entry; do
  grep -qxF "$entry" "$work/preexisting" && continue
  if [ -e "$entry" ] || [ -L "$entry" ]; then left+=("$entry"); fi
done < <(cat "$work/contents" "$work/listed" | sort -u)
for made in "$job" "$service" "$path" "$wanted" /tmp/mirvane-daemon.launch /var/run/mirvane-daemon.launch \
  /var/run/mirvane /var/log/mirvane.out.log /var/log/mirvane.error.log; do
  if [ -e "$made" ] || [ -L "$made" ]; then left+=("$made"); fi
done
((${#left[@]} == 0)) || fail "left behind: ${left[*]}"
echo "== package built, checked, installed and purged; nothing left"
