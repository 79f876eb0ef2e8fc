#!/usr/bin/env bash
# The Debian packages on this machine: built by scripts/package (which fails on a
# lintian error or warning), the main package and one for each file manager's module
# built here, installed, the daemon job and units, the programs on the PATH, the menu
# entry and manual pages in place, each module in its file manager's extension
# folder, purged, and nothing of them left. It installs real packages as root, so it
# runs only where no installation of the system is there to be disturbed; otherwise
# it says why and exits with 77, which ctest counts as skipped. Whatever happens, the
# packages are purged again on the way out.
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
# The module packages, from the module folders' control files.
module_names=()
for control in "$top"/tools/file-managers/*/debian.control; do
  module_names+=("$(sed -n 's/^Package: *//p' "$control")")
done
for package in "$name" "${module_names[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    skip "package $package is installed on this machine; the test would remove it"
  fi
done
for existing in /opt/Mirvane "$job" "$service" "$path"; do
  [ ! -e "$existing" ] || skip "$existing exists; the test would take it away"
done

work=$(mktemp -d)
installed=0
# The package makes this system group and, as Debian's packages do, keeps it on purge;
# the test takes it away again when the machine did not have it.
had_group=0
getent group mirvane >/dev/null && had_group=1
cleanup() {
  status=$?
  if ((installed)); then
    for package in "${module_names[@]}" "$name"; do
      if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
        echo "cleaning up: purging $package" >&2
        apt_run "$work/cleanup.log" purge "$package" || dpkg --purge "$package" || true
      fi
    done
  fi
  if ((!had_group)) && getent group mirvane >/dev/null && ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed'; then
    groupdel mirvane || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT

echo "== build and lintian"
mapfile -t debs < <("$top/scripts/package" --no-build --build-dir "$build" --output "$work")
deb=${debs[0]:-}
[ -f "$deb" ] && [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "scripts/package made no package $name"
version=$(dpkg-deb -f "$deb" Version)

# A package for each module built here, which depends on the main package of the same
# version and holds the module in its file manager's extension folder; the main
# package holds no module (no user pulls in another desktop's libraries).
declare -A module_debs=()
for module_deb in "${debs[@]:1}"; do
  module_debs[$(dpkg-deb -f "$module_deb" Package)]=$module_deb
done
for control in "$top"/tools/file-managers/*/debian.control; do
  folder=$(basename "$(dirname "$control")")
  package=$(sed -n 's/^Package: *//p' "$control")
  if [ -z "$(find "$build/tools/file-managers/$folder" -name '*.so' -print -quit 2>/dev/null)" ]; then
    [ -z "${module_debs[$package]:-}" ] || fail "$package was made, but its module was not built"
    echo "($package not made: its module is not built here)"
    continue
  fi
  [ -n "${module_debs[$package]:-}" ] || fail "scripts/package made no $package"
  # Named as Debian names a file manager's add-on, the file manager first, and
  # depending on that file manager.
  file_manager=$(sed -n 's/^Depends: *//p' "$control")
  [ "$package" = "$file_manager-mirvane" ] || fail "$package is not named after its file manager $file_manager"
  depends=$(dpkg-deb -f "${module_debs[$package]}" Depends)
  [[ "$depends" == "$name (= $version), $file_manager, "* ]] || fail "$package depends on: $depends"
done
[ -z "${module_debs[nautilus-mirvane]:-}" ] ||
  dpkg-deb -c "${module_debs[nautilus-mirvane]}" | grep " \.$(pkg-config --variable=extensiondir libnautilus-extension-4)/libnautilus-mirvane\.so$" >/dev/null ||
  fail "nautilus-mirvane lacks the module in Nautilus's extension folder"
[ -z "${module_debs[nemo-mirvane]:-}" ] ||
  dpkg-deb -c "${module_debs[nemo-mirvane]}" | grep " \.$(pkg-config --variable=extensiondir libnemo-extension)/libnemo-mirvane\.so$" >/dev/null ||
  fail "nemo-mirvane lacks the module in Nemo's extension folder"
[ -z "${module_debs[caja-mirvane]:-}" ] ||
  dpkg-deb -c "${module_debs[caja-mirvane]}" | grep " \.$(pkg-config --variable=extensiondir libcaja-extension)/libcaja-mirvane\.so$" >/dev/null ||
  fail "caja-mirvane lacks the module in Caja's extension folder"
if dpkg-deb -c "$deb" | grep 'mirvane\.so$'; then fail "the main package holds a module"; fi

# What the packages hold, and which of those paths the machine had already (/usr,
# /opt, ...): those must still be there afterwards, the others gone.
for each in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$each" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d'
done | sort -u >"$work/contents"
bundle=/opt/Mirvane/Mirvane.app/Contents
for expected in "$app/mirvaned" "$app/mirvane-utils" "$app/mirvane-sync" $bundle/Info.plist \
  "$bundle/PlugIns/Mirvane Finder Integration.appex/Contents/MacOS/Mirvane Finder Integration" \
  "$bundle/PlugIns/Mirvane Finder Integration.appex/Contents/Resources/synced.icns" \
  $bundle/Library/LoginItems/MirvaneLauncher.app/Contents/MacOS/MirvaneLauncher \
  $bundle/Library/LoginItems/MirvaneLauncher.app/Contents/Info.plist \
  /usr/share/icons/hicolor/128x128/emblems/emblem-mirvane-synced.png \
  /usr/bin/launchctl /usr/bin/mirvanectl /usr/bin/mirvane-sync /usr/share/applications/com.quorvel.mirvane.desktop \
  /usr/share/man/man8/mirvaned.8.gz /usr/share/man/man1/mirvanectl.1.gz /usr/share/man/man1/mirvane-sync.1.gz \
  /usr/share/man/man8/mirvane-utils.8.gz /usr/share/man/man1/launchctl.1.gz /usr/share/man/man5/mirvaned.conf.5.gz \
  /usr/share/doc/$name/README.md /usr/share/doc/$name/copyright /etc/mirvane/mirvaned.conf \
  /etc/logrotate.d/$name /lib/systemd/system/com.quorvel.mirvane.daemon.service.d/hardening.conf; do
  grep -qxF "$expected" "$work/contents" || fail "the package lacks $expected"
done
: >"$work/preexisting"
while IFS= read -r entry; do
  [ -e "$entry" ] && echo "$entry" >>"$work/preexisting"
done <"$work/contents"

echo "== install"
installed=1
apt_run "$work/install.log" install --no-install-recommends "${debs[@]}" ||
  { cat "$work/install.log" >&2; fail "installation failed"; }
cat "$work/install.log"
for package in "$name" "${!module_debs[@]}"; do
  dpkg-query -W -f='${Status}\n' "$package" | grep -qx 'install ok installed' || fail "$package is not installed"
done
grep -q 'Done stuff' "$work/install.log" || fail "the installer did not run"
# The daemon's settings: a conffile that admits the members of the package's group,
# and the installation says in one line how a user joins it.
dpkg-query -W -f='${Conffiles}\n' "$name" | grep -q '^ /etc/mirvane/mirvaned.conf ' || fail "mirvaned.conf is no conffile"
grep -qx 'allow-group = mirvane' /etc/mirvane/mirvaned.conf || fail "mirvaned.conf admits no group"
getent group mirvane >/dev/null || fail "the installation made no group mirvane"
grep -q 'join the group mirvane: sudo adduser USERNAME mirvane' "$work/install.log" || fail "no word on joining the group"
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
# The menu's entry opens something a person sees (the synced folders), with an icon of
# its own that the icon theme finds.
grep -qx 'Exec=mirvane-sync --open' /usr/share/applications/com.quorvel.mirvane.desktop || fail "the desktop entry's program"
grep -qx 'Icon=com.quorvel.mirvane' /usr/share/applications/com.quorvel.mirvane.desktop || fail "the desktop entry's icon"
[ -f /usr/share/icons/hicolor/scalable/apps/com.quorvel.mirvane.svg ] || fail "no application icon"
[ -f /usr/share/icons/hicolor/48x48/apps/com.quorvel.mirvane.png ] || fail "no 48 px application icon"
for page in mirvaned:8 mirvaned.conf:5 mirvanectl:1 mirvane-sync:1 mirvane-utils:8 launchctl:1; do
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
# The hardening drop-in applies to the unit launchctl wrote, and its exposure score is
# at most 3.0 (9.6 without it).
dropin=/lib/systemd/system/com.quorvel.mirvane.daemon.service.d/hardening.conf
[ -f "$dropin" ] || fail "no hardening drop-in $dropin"
systemd-analyze security --offline=yes com.quorvel.mirvane.daemon.service >"$work/security.txt" 2>&1 ||
  { cat "$work/security.txt" >&2; fail "systemd-analyze security failed"; }
score=$(sed -n 's/.*Overall exposure level for com.quorvel.mirvane.daemon.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
echo "systemd-analyze security: $score"
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 3.0) }' || fail "exposure $score is above 3.0"
# The two logs are rotated, by copying and truncating (systemd holds them open).
dpkg-query -W -f='${Conffiles}\n' "$name" | grep -q '^ /etc/logrotate.d/mirvane ' || fail "no logrotate conffile"
logrotate --debug /etc/logrotate.d/mirvane >"$work/logrotate.txt" 2>&1 || { cat "$work/logrotate.txt" >&2; fail "logrotate refuses its file"; }
grep -q 'copytruncate' /etc/logrotate.d/mirvane || fail "the logs are not rotated with copytruncate"
for log in /var/log/mirvane.out.log /var/log/mirvane.error.log; do
  grep -qF "considering log $log" "$work/logrotate.txt" || fail "logrotate does not consider $log"
done
dpkg -L "$name" "${!module_debs[@]}" | grep -vx "/\\." >"$work/listed"

echo "== purge"
apt_run "$work/purge.log" purge "$name" "${!module_debs[@]}" ||
  { cat "$work/purge.log" >&2; fail "purge failed"; }
installed=0
for package in "$name" "${!module_debs[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then fail "$package is still installed"; fi
done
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
echo "== packages built, checked, installed and purged; nothing left"
