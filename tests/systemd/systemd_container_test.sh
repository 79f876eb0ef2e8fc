#!/usr/bin/env bash
# The daemon's launchd job under a real systemd: a Debian container booted with
# systemd-nspawn, the project's package installed in it, and then what launchd
# promises of the job:
#   - a launch marker created: the daemon runs within 2 s;
#   - the daemon killed (SIGKILL) six times in a row: it is back within 12 s each
#     time while the marker exists, and what changed meanwhile in a folder that
#     mirvane-sync syncs (run as an ordinary user) reaches the mirror after it is back;
#   - jobs whose programs end at once (with a failure, or with status 0) are started
#     at most once every 10 s and never given up on;
#   - with the package's hardening drop-in: records for an ordinary user's client
#     (mirvanectl watch) on ext4, through a bind mount, on a btrfs volume mounted only
#     through a subvolume (marked through its top, which the daemon mounts) and on
#     FUSE (bindfs); of a folder she can list, and none of one she cannot; the
#     application update and recursiveChown:, for root and for an admitted user;
#   - the normal stop (the last client leaves, the daemon removes its markers): it
#     is inactive at once, with no restart pending and no failed condition, and stays
#     stopped; a marker again: it starts;
#   - the package purged: no unit and no process left.
#
#   tests/systemd/systemd_container_test.sh SOURCE_DIR BUILD_DIR
#
# Needs root, systemd-nspawn (systemd-container), debootstrap, overlayfs, btrfs, two
# loop devices and /dev/fuse; scripts/setup installs the packages. Where the container cannot be booted, it says
# why and exits with 77, which ctest counts as skipped.
#
# The container's root file system (debootstrap minbase, with systemd and the
# package's dependencies, from the Debian mirror that apt on this machine uses) is
# built once per machine, about 2 minutes, into /var/cache/mirvane/container/ (another folder
# with MIRVANE_CONTAINER_CACHE); a new one only when the package's dependencies
# change. The container runs on an overlay of it in memory (--volatile=overlay), so
# the cached tree is never changed. One run at a time on a machine (a lock in that
# folder). Everything is undone on the way out: the container halted, its cgroups
# and mounts gone, its loop devices detached and their images removed.
set -euo pipefail
top=$(realpath "$1")
build=$(realpath "$2")

suite=bookworm
# Beside the compiler cache in /var/cache/mirvane: only this folder is the test's.
cache=${MIRVANE_CONTAINER_CACHE:-/var/cache/mirvane/container}
machine=mirvane-test-$$
label=com.quorvel.mirvane.daemon
service=$label.service
path_unit=$label.path
bundle=/opt/Mirvane/Mirvane.app/Contents
quick_label=com.quorvel.mirvane.quickexit
clean_label=com.quorvel.mirvane.cleanexit
started=$SECONDS

say() { echo "== [$((SECONDS - started)) s] $*"; }
skip() {
  echo "SKIPPED: $*"
  exit 77
}
work=""
leader=""
fail() {
  echo "FAILED: $*" >&2
  if [ -n "$leader" ]; then
    echo "--- the container's journal (last 80 lines)" >&2
    in_container journalctl --no-pager -n 80 >&2 || true
    in_container sh -c 'tail -n 20 /var/log/mirvane.out.log /var/log/mirvane.error.log' >&2 || true
  fi
  if [ -n "$work" ] && [ -f "$work/sync.log" ]; then
    echo "--- mirvane-sync's log (last 30 lines)" >&2
    tail -n 30 "$work/sync.log" >&2
  fi
  exit 1
}

# --- can this machine boot one?

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root rights"
for tool in systemd-nspawn debootstrap unshare nsenter flock dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs systemd-container and debootstrap)"
done
for tool in losetup mkfs.btrfs btrfs; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs btrfs-progs)"
done
grep -qw btrfs /proc/filesystems || skip "the kernel has no btrfs"
[ -c /dev/fuse ] || skip "the machine has no /dev/fuse"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "the kernel has no overlayfs"
cgroups=()
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroups=(/sys/fs/cgroup)
elif [ -d /sys/fs/cgroup/systemd ]; then
  cgroups=(/sys/fs/cgroup/systemd)
  [ -f /sys/fs/cgroup/unified/cgroup.controllers ] && cgroups+=(/sys/fs/cgroup/unified)
else
  skip "no cgroup hierarchy that systemd can run in (neither cgroup2 nor a name=systemd hierarchy)"
fi
if [ -d /run/systemd/system ]; then
  # A host systemd would be asked to register the machine and its scope; the test
  # keeps to machines where nothing but itself manages the container.
  skip "systemd runs this machine; the container test is written for machines without it"
fi

# The mirror apt already uses for Debian (one-line and deb822 sources): its first
# "deb" source of a plain release (not -security or -updates).
debian_mirror() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
      if ($(i + 1) !~ /-/) { print $i; exit } }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      { types = ""; uri = ""; suites = "";
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i; if ($i ~ /^URIs:/) uri = $i; if ($i ~ /^Suites:/) suites = $i }
        sub(/^Suites:[ \t]*/, "", suites); n = split(suites, s, /[ \t]+/); plain = 0
        for (i = 1; i <= n; i++) if (s[i] ~ /^[a-z]+$/) plain = 1
        if (types ~ /[ \t]deb([ \t]|$)/ && plain) {
          sub(/^URIs:[ \t]*/, "", uri); split(uri, u, /[ \t]+/); print u[1]; exit } }' "$file"
  done
}
mirror=$(debian_mirror | head -n 1)
[ -n "$mirror" ] || skip "no Debian mirror found in apt's sources to build the container from"

# --- the package, and a root file system with what it needs

work=$(mktemp -d /tmp/mirvane-container.XXXXXX)
chmod 0755 "$work"
nspawn_pid=""
made_cgroups=()
made_run_folders=()
loops=()
cleanup() {
  local status=$?
  trap - EXIT TERM INT
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # The first SIGTERM halts the container in order; a second forces it.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      kill -TERM "$nspawn_pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    fi
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  [ -z "$nspawn_pid" ] || wait "$nspawn_pid" 2>/dev/null || true
  local cgroup
  for cgroup in "${made_cgroups[@]}"; do
    # Whatever is left in it (nothing, once the container is down) is killed first.
    for _ in $(seq 50); do
      [ -d "$cgroup" ] || break
      find "$cgroup" -depth -mindepth 1 -type d -exec rmdir {} + 2>/dev/null || true
      rmdir "$cgroup" 2>/dev/null && break
      # shellcheck disable=SC2038 # the files hold process ids, one a line
      find "$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
      sleep 0.1
    done
    [ ! -d "$cgroup" ] || echo "cleanup: cannot remove $cgroup" >&2
  done
  local folder
  for folder in "${made_run_folders[@]}"; do rmdir "$folder" 2>/dev/null || true; done
  # The volumes' only mounts were in the container's namespace, gone with it; were
  # one left anywhere, its device would be detached as soon as it is let go of.
  local device
  for device in "${loops[@]}"; do losetup --detach "$device" 2>/dev/null || echo "cleanup: cannot detach $device" >&2; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

say "building the package"
# The main package is the first it names (the file managers' modules follow).
deb=$("$top/scripts/package" --no-build --build-dir "$build" --output "$work/shared" 2>"$work/package.log" | sed -n 1p) ||
  { cat "$work/package.log" >&2; fail "scripts/package failed"; }

# The packages the root file system holds: systemd and the package's dependencies
# (first of each set of alternatives, versions left to the release).
packages=$({
  # bindfs: a FUSE mount for the daemon to watch.
  echo systemd systemd-sysv dbus procps bindfs
  for field in Pre-Depends Depends; do
    dpkg-deb -f "$deb" "$field" | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g'
  done
} | tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort -u | paste -sd, -)
arch=$(dpkg --print-architecture)
key=$(printf '%s %s %s\n' "$suite" "$arch" "$packages" | sha256sum | cut -c1-16)
root="$cache/$suite-$arch-$key/root"

install -d -m 0755 "$(dirname "$cache")" "$cache"
exec {lock}>"$cache/lock"
flock -w 1200 "$lock" || fail "another run holds $cache/lock for 20 minutes"
# Nothing but a folder with its "complete" mark is ever used: what an interrupted build
# left goes now (the lock is ours), and so do roots of other dependency sets that no run
# has used for a day (branches of the project that differ in the package's dependencies
# take turns on one machine, and each root costs minutes to build).
find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'partial-*' -exec rm -rf {} +
for other in "$cache/$suite"-*; do
  if [ -d "$other" ] && [ "$other" != "$cache/$suite-$arch-$key" ] &&
    [ -z "$(find "$other/complete" -mmin -1440 2>/dev/null)" ]; then
    rm -rf "$other"
  fi
done
if [ -f "$cache/$suite-$arch-$key/complete" ]; then
  touch "$cache/$suite-$arch-$key/complete"
else
  say "building the container's root file system in $cache (once per machine; about 2 minutes)"
  partial="$cache/partial-$key"
  mkdir -m 0755 "$partial"
  debootstrap --variant=minbase --include="$packages" "$suite" "$partial/root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
  # No getty on a console nobody types into; the journal stays in memory.
  rm -f "$partial/root/etc/systemd/system/getty.target.wants/"*
  mv "$partial" "$cache/$suite-$arch-$key"
  touch "$cache/$suite-$arch-$key/complete"
fi

# Two volumes for the container to mount, each on a loop device of its own: an ext4
# one, and a btrfs one whose files lie in a subvolume, as a distribution installs
# /home on btrfs (the container mounts only the subvolume, subvol=, never the volume's
# top; the top is mounted here once, in a mount namespace of its own, to make it).
say "making an ext4 volume and a btrfs volume with a subvolume"
truncate -s 256M "$work/ext4.img" "$work/btrfs.img"
{ mkfs.ext4 -q -F "$work/ext4.img" && mkfs.btrfs --quiet "$work/btrfs.img"; } >"$work/mkfs.log" 2>&1 ||
  { cat "$work/mkfs.log" >&2; fail "mkfs failed"; }
ext4_device=$(losetup --find --show "$work/ext4.img") || fail "no loop device for the ext4 image"
loops+=("$ext4_device")
btrfs_device=$(losetup --find --show "$work/btrfs.img") || fail "no loop device for the btrfs image"
loops+=("$btrfs_device")
mkdir "$work/top"
unshare --mount --propagation private -- sh -c 'mount -t btrfs "$1" "$2" && btrfs subvolume create "$2/data" >/dev/null &&
  umount "$2"' sh "$btrfs_device" "$work/top" || fail "cannot make a subvolume on $btrfs_device"

# --- the container

say "booting the container"
mkdir -p "$work/shared"
for folder in /run/systemd /run/systemd/nspawn; do
  if [ ! -d "$folder" ]; then
    mkdir -m 0755 "$folder"
    made_run_folders=("$folder" "${made_run_folders[@]}")
  fi
done
for hierarchy in "${cgroups[@]}"; do
  mkdir "$hierarchy/$machine"
  made_cgroups+=("$hierarchy/$machine")
done
# nspawn, left out of the host's service manager (there is none), stays in the cgroup
# of its caller: one of its own. It removes its files under /run/systemd/nspawn only on
# a tmpfs, which a private mount namespace gives it. Its system-call filter refuses
# what the daemon's real event device needs: fanotify, and open_by_handle_at, with
# which the daemon finds the path of each event's folder (without it every event
# is lost, silently).
(
  exec {lock}>&-
  for cgroup in "${made_cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
  exec unshare --mount --propagation private -- sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run/systemd/nspawn &&
    exec "$@"' nspawn \
    systemd-nspawn --quiet --boot --register=no --keep-unit --machine="$machine" \
    --directory="$root" --volatile=overlay --console=read-only --tmpfs=/home:mode=0755 \
    --bind="$work/shared:/shared" --bind="$ext4_device" --bind="$btrfs_device" --bind=/dev/fuse \
    --system-call-filter=fanotify_init --system-call-filter=fanotify_mark \
    --system-call-filter=open_by_handle_at
) >"$work/console.log" 2>&1 &
nspawn_pid=$!

in_container() {
  nsenter --target "$leader" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
for _ in $(seq 100); do
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/console.log" >&2; fail "systemd-nspawn ended at once"; }
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log" >&2; fail "no systemd in the container after 10 s"; }
state=""
for _ in $(seq 300); do
  state=$(in_container systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.1
done
case "$state" in
  running) ;;
  degraded) in_container systemctl --failed --no-pager >&2 || true ;;
  *) fail "the container's systemd did not finish booting: $state" ;;
esac
say "systemd runs in the container ($state)"

# --- the package in it

in_container dpkg -i "/shared/$(basename "$deb")" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "the package does not install in the container"; }
in_container test -f "/etc/systemd/system/$service" || fail "no $service after the installation"
in_container systemctl is-active --quiet "$path_unit" || fail "$path_unit is not active after the installation"
in_container systemctl is-enabled --quiet "$path_unit" || fail "$path_unit is not enabled"
! in_container pgrep -x mirvaned >/dev/null || fail "the daemon runs with no launch marker"
# The package's hardening drop-in applies to the unit launchctl wrote; everything below
# runs the daemon under it.
in_container systemctl show -P DropInPaths "$service" | grep -q "/$service.d/hardening.conf" ||
  fail "the hardening drop-in does not apply to $service"
in_container systemctl show -P Description "$service" | grep -q '^Mirvane event daemon mirvaned' ||
  fail "the unit's description: $(in_container systemctl show -P Description "$service")"
score=$(in_container systemd-analyze security "$service" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 3.0) }' || fail "systemd-analyze security scores the unit $score"
say "the unit is hardened: systemd-analyze security scores it $score"

# An ordinary user, admitted by the daemon as a member of the package's group, as
# the installation says, with no edit of the settings file; with a folder to sync.
in_container useradd --create-home --shell /bin/sh mira
grep -q 'sudo adduser USERNAME mirvane' "$work/install.log" || fail "the installation says not how a user joins"
in_container adduser --quiet mira mirvane || fail "adduser mira mirvane failed"
in_container runuser -u mira -- mkdir /home/mira/Sync /home/mira/Mirror
in_container runuser -u mira -- sh -c 'echo first >/home/mira/Sync/before.txt'

main_pid() { in_container systemctl show -P MainPID "$service"; }
daemon_pids() { in_container pgrep -x mirvaned || true; }
# Waits up to $1 seconds for the command after it to succeed; says how long it took.
waited=""
wait_for() {
  local limit=$1 begin=$EPOCHREALTIME
  shift
  local deadline=$(($(date +%s%N) + limit * 1000000000))
  while (($(date +%s%N) < deadline)); do
    if "$@"; then
      waited=$(awk -v a="$begin" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
      return 0
    fi
    sleep 0.05
  done
  return 1
}
daemon_runs() { [ "$(main_pid)" != 0 ] && [ -n "$(daemon_pids)" ]; }
daemon_gone() { [ -z "$(daemon_pids)" ]; }
daemon_back() { ! daemon_gone; }
daemon_runs_anew() {
  local pid
  pid=$(main_pid)
  [ "$pid" != 0 ] && [ "$pid" != "$1" ] && [ -n "$(daemon_pids)" ]
}
waits_to_restart() { [ "$(in_container systemctl show -P SubState "$service")" = auto-restart ]; }

# --- a marker: the daemon runs

in_container touch /tmp/mirvane-daemon.launch
wait_for 2 daemon_runs || fail "no daemon 2 s after the launch marker was made"
say "marker made: the daemon runs after $waited s"
wait_for 5 in_container test -f /var/run/mirvane-daemon.launch ||
  fail "the daemon did not start its service (no /var/run/mirvane-daemon.launch)"

# Two jobs whose programs end at once, loaded beside it for the rest of the run: one
# fails (restarted by systemd), one exits with status 0 and counts its runs (started
# again by its path unit); both under the throttle.
# /shared/FILE: a job LABEL kept alive while /run/quick.marker exists; the rest of
# the arguments are the property-list lines that say its program.
quick_job() {
  local file=$1 label=$2
  shift 2
  in_container sh -c "cat >/shared/$file" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>$label</string>
  $*
  <key>KeepAlive</key><dict><key>PathState</key><dict><key>/run/quick.marker</key><true/></dict></dict>
</dict>
</plist>
EOF
}
quick_job quick.plist "$quick_label" '<key>Program</key><string>/bin/false</string>'
quick_job clean.plist "$clean_label" '<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>' \
  '<string>echo run >>/run/clean.runs</string></array>'
in_container sh -c 'cd /shared && launchctl load quick.plist && launchctl load clean.plist' ||
  fail "launchctl load of the jobs that end at once failed"
in_container touch /run/quick.marker
quick_since=$SECONDS

# --- the sync application, as an ordinary user

in_container runuser -u mira -- env HOME=/home/mira "$bundle/MacOS/mirvane-sync" \
  --folder /home/mira/Sync --mirror /home/mira/Mirror >"$work/sync.log" 2>&1 &
sync_pid=$!
# The mirror holds each file at its absolute path below the mirror folder.
mirrored() { [ "$(in_container cat "/home/mira/Mirror/home/mira/Sync/$1" 2>/dev/null)" = "$2" ]; }
wait_for 20 mirrored before.txt first || fail "mirvane-sync did not mirror the folder"
in_container runuser -u mira -- sh -c 'echo live >/home/mira/Sync/live.txt'
wait_for 10 mirrored live.txt live || fail "a change reported by the daemon did not reach the mirror"
say "mirvane-sync mirrors the folder"

# --- killed six times: back within 12 s, and nothing changed meanwhile is lost

for round in 1 2 3 4 5 6; do
  old=$(main_pid)
  in_container kill -KILL "$old"
  in_container runuser -u mira -- sh -c "echo 'round $round' >/home/mira/Sync/while-down-$round.txt"
  # systemd has seen the end and waits to restart: the change was made while no daemon ran.
  wait_for 2 waits_to_restart ||
    fail "round $round: the daemon is not waiting to restart after kill -9"
  wait_for 12 daemon_runs_anew "$old" ||
    fail "round $round: the daemon was not back 12 s after kill -9"
  back=$waited
  wait_for 15 mirrored "while-down-$round.txt" "round $round" ||
    fail "round $round: the change made while the daemon was down did not reach the mirror"
  say "round $round: back after $back s, the change mirrored $waited s later"
done
[ "$(in_container systemctl show -P NRestarts "$service")" = 6 ] ||
  fail "restarts counted: $(in_container systemctl show -P NRestarts "$service")"

# The job that ends at once: restarted every 10 s, never given up.
quick_runs=$(($(in_container systemctl show -P NRestarts "$quick_label.service") + 1))
elapsed=$((SECONDS - quick_since))
((quick_runs <= elapsed / 10 + 1)) || fail "the quick job ran $quick_runs times in $elapsed s: no 10-s throttle"
((quick_runs >= 3)) || fail "the quick job ran $quick_runs times in $elapsed s: not kept alive"
in_container systemctl is-active --quiet "$quick_label.path" ||
  fail "the quick job's path unit gave up: $(in_container systemctl show -P Result "$quick_label.path")"
! in_container systemctl is-failed --quiet "$quick_label.service" || fail "the quick job's service gave up"
say "the job that fails at once ran $quick_runs times in $elapsed s and is still kept alive"
clean_runs=$(in_container sh -c 'wc -l </run/clean.runs')
elapsed=$((SECONDS - quick_since))
((clean_runs <= elapsed / 10 + 1)) || fail "the job that exits cleanly ran $clean_runs times in $elapsed s: no 10-s throttle"
((clean_runs >= 3)) || fail "the job that exits cleanly ran $clean_runs times in $elapsed s: not kept alive"
in_container systemctl is-active --quiet "$clean_label.path" ||
  fail "the clean job's path unit gave up: $(in_container systemctl show -P Result "$clean_label.path")"
say "the job that exits with status 0 at once ran $clean_runs times in $elapsed s and is still kept alive"
for job in quick clean; do
  said=$(in_container sh -c "cd /shared && launchctl unload $job.plist" 2>&1) || fail "launchctl unload failed: $said"
  # systemctl says what it disables; nothing may have failed on the way.
  ! grep -qi fail <<<"$said" || fail "launchctl unload of a job kept alive said: $said"
done
in_container rm -f /run/quick.marker /run/clean.runs

# --- with the drop-in: records on every kind of file system, and what a user sees

# A client of USER's: `mirvanectl watch --json` of the FOLDERs, its records in
# /shared/NAME.out (one JSON line each), its process id in /shared/NAME.pid. The
# process keeps that id through the exec, so the stop below ends that one only.
watchers=()
watch_as() {
  local user=$1 name=$2
  shift 2
  in_container sh -c 'user=$1 name=$2 && shift 2 && echo $$ >"/shared/$name.pid" &&
    exec setpriv --reuid="$user" --regid="$user" --init-groups -- \
    mirvanectl watch --json --name "$name" "$@" >"/shared/$name.out" 2>"/shared/$name.err"' sh "$user" "$name" "$@" &
  watchers+=("$name:$!")
  wait_for 5 test -s "$work/shared/$name.pid" || fail "the client $name did not start"
}
# Whether the client NAME has been given a record whose path (or destination) is PATH.
has_record() { grep -qF "\"$3\":\"$2\"" "$work/shared/$1.out" 2>/dev/null; }
has_path() { has_record "$1" "$2" path; }
has_destination() { has_record "$1" "$2" destPath; }
# Records of FOLDER reach the client NAME: a probe is made there every second until
# the record of one comes (the registration and the daemon's marks of a file system
# mounted a moment ago take their time), for 60 s at most.
records_flow() {
  local name=$1 folder=$2 i
  for i in $(seq 60); do
    in_container touch "$folder/probe-$i"
    wait_for 1 grep -qF "\"path\":\"$folder/probe-" "$work/shared/$name.out" && return 0
  done
  return 1
}
stop_watchers() {
  local each pid
  for each in "${watchers[@]}"; do
    pid=$(cat "$work/shared/${each%%:*}.pid")
    in_container kill -TERM "$pid" 2>/dev/null || true
    wait_for 15 eval "! in_container kill -0 $pid 2>/dev/null" || fail "the client ${each%%:*} did not end on SIGTERM"
    wait "${each#*:}" || true
  done
  watchers=()
}
as_mira() { in_container runuser -u mira -- "$@"; }

# The file systems, mounted while the daemon runs (it learns of them from its mount
# table, through the slave propagation of its private mounts): the ext4 volume whole,
# and one of its folders bound elsewhere; only the subvolume of the btrfs volume;
# bindfs (FUSE) over a folder of mira's, open to other users as a FUSE mount must be
# for root's daemon to watch a user's folder there.
in_container mkdir -p /srv/ext4 /srv/bound /srv/btrfs /srv/fuse-source /srv/fuse
in_container mount -t ext4 "$ext4_device" /srv/ext4 || fail "cannot mount the ext4 volume"
in_container install -d -o mira -g mira /srv/ext4/Sync
in_container mount --bind /srv/ext4/Sync /srv/bound || fail "cannot bind /srv/ext4/Sync"
in_container mount -t btrfs -o subvol=data "$btrfs_device" /srv/btrfs || fail "cannot mount the subvolume"
in_container install -d -o mira -g mira /srv/btrfs/Sync
in_container chown mira:mira /srv/fuse-source
in_container bindfs -o allow_other /srv/fuse-source /srv/fuse || fail "bindfs failed"

watch_as mira on-ext4 /srv/ext4/Sync
watch_as mira on-bind /srv/bound
watch_as mira on-btrfs /srv/btrfs/Sync
watch_as mira on-fuse /srv/fuse
records_flow on-ext4 /srv/ext4/Sync || fail "no record on ext4: $(cat "$work/shared/on-ext4.err")"
records_flow on-bind /srv/bound || fail "no record through the bind mount: $(cat "$work/shared/on-bind.err")"
records_flow on-btrfs /srv/btrfs/Sync || fail "no record on the btrfs subvolume: $(cat "$work/shared/on-btrfs.err")"
records_flow on-fuse /srv/fuse || fail "no record on the FUSE mount: $(cat "$work/shared/on-fuse.err")"
# A change made through one mount is named, for each client, through the mount it
# watches.
as_mira sh -c 'echo x >/srv/ext4/Sync/through-ext4.txt && mv /srv/ext4/Sync/through-ext4.txt /srv/ext4/Sync/moved.txt'
wait_for 20 has_destination on-ext4 /srv/ext4/Sync/moved.txt ||
  fail "ext4: no record of a move: $(cat "$work/shared/on-ext4.out")"
wait_for 20 has_destination on-bind /srv/bound/moved.txt ||
  fail "bind mount: no record of the move under /srv/bound: $(cat "$work/shared/on-bind.out")"
# A file shortened by path (truncate(2), no open and close) is seen by a whole-volume
# mark, and by nothing that covers the subvolume folder by folder: so the volume is
# marked through its top, which the daemon mounted.
# (The records of a change come in order: once the move's is there, every record of
# the file written before it is there too.)
as_mira sh -c 'cd /srv/btrfs/Sync && echo x >short.txt && mkdir -p new/deeper && echo x >new/deeper/file.txt &&
  mv new/deeper/file.txt moved.txt'
wait_for 20 has_destination on-btrfs /srv/btrfs/Sync/moved.txt ||
  fail "btrfs: no record of a move: $(cat "$work/shared/on-btrfs.out")"
lines=$(wc -l <"$work/shared/on-btrfs.out")
as_mira perl -e 'truncate($ARGV[0], 1) or die "truncate: $!\n"' /srv/btrfs/Sync/short.txt
shortened() { tail -n +$((lines + 1)) "$work/shared/on-btrfs.out" | grep -qF '"path":"/srv/btrfs/Sync/short.txt"'; }
wait_for 20 shortened || fail "btrfs: the volume is not marked through its top (a file shortened by path went unseen)"
as_mira sh -c 'echo x >/srv/fuse/made.txt && mv /srv/fuse/made.txt /srv/fuse/renamed.txt'
wait_for 20 has_destination on-fuse /srv/fuse/renamed.txt ||
  fail "FUSE: no record of a move: $(cat "$work/shared/on-fuse.out")"
say "records for an ordinary user's client on ext4, through a bind mount, on a btrfs subvolume and on FUSE"

# What an ordinary user's client sees: the records of a folder it can list, none of
# one it cannot, and no registration of a folder it cannot list.
in_container install -d -m 0755 /srv/ext4/visible /srv/ext4/visible/open
in_container install -d -m 0700 /srv/ext4/visible/closed
watch_as mira visible /srv/ext4/visible
records_flow visible /srv/ext4/visible || fail "no record of a folder mira can list"
in_container sh -c 'echo secret >/srv/ext4/visible/closed/secret.txt && echo seen >/srv/ext4/visible/open/seen.txt'
wait_for 20 has_path visible /srv/ext4/visible/open/seen.txt || fail "no record of a folder mira can list"
# Records come in the order of the changes: the one in the closed folder is never told.
! grep -F /srv/ext4/visible/closed/ "$work/shared/visible.out" || fail "mira was told of a change in a folder she cannot list"
refused=$(as_mira timeout 30 mirvanectl watch --json /srv/ext4/visible/closed 2>&1) &&
  fail "mira could watch a folder she cannot list: $refused"
grep -qF "cannot list the folder /srv/ext4/visible/closed" <<<"$refused" || fail "mira's watch of a folder she cannot list: $refused"
stop_watchers
say "an ordinary user's client gets records of what she can list, and nothing of what she cannot"

# --- the application update and the change of owner, with the drop-in

# Root's client: a bundle replaced whole and given the installed bundle's owner; a tree
# given to another owner.
in_container sh -c 'mkdir -p /home/mira/Apps/Old.app/Contents /home/mira/Apps/New.app/Contents &&
  echo old >/home/mira/Apps/Old.app/Contents/Info.plist && echo new >/home/mira/Apps/New.app/Contents/Info.plist &&
  touch /home/mira/Apps/client && chown -R mira:mira /home/mira/Apps/Old.app'
answer=$(echo '["updateClient:newBundle:oldBundle:", "/home/mira/Apps/client", "/home/mira/Apps/New.app", "/home/mira/Apps/Old.app"]' |
  in_container mirvanectl session)
[ "$answer" = true ] || fail "root's update answered: $answer"
[ "$(in_container cat /home/mira/Apps/Old.app/Contents/Info.plist)" = new ] || fail "root's update did not replace the bundle"
[ "$(in_container stat -c %U:%G /home/mira/Apps/Old.app/Contents/Info.plist)" = mira:mira ] ||
  fail "root's update did not give the new bundle its owner"
! in_container test -e /home/mira/Apps/New.app -o -e /home/mira/Apps/client -o -e /var/run/mirvane/Mirvane.old ||
  fail "root's update left the new bundle, the client's marker or the backup"
answer=$(echo '["recursiveChown:uid:gid:", "/home/mira/Apps/Old.app", 4242, 4343]' | in_container mirvanectl session)
[ "$answer" = null ] || fail "root's recursiveChown answered: $answer"
[ "$(in_container stat -c %u:%g /home/mira/Apps/Old.app /home/mira/Apps/Old.app/Contents/Info.plist | sort -u)" = 4242:4343 ] ||
  fail "root's recursiveChown did not change every owner"

# An admitted user's client: only a bundle the settings name (allow-bundle, the line
# whoever installs the application writes; the daemon reads it when it starts), by a
# bundle of the user's own, which loses its set-user-id bit with its new owner.
in_container sh -c 'mkdir -p /opt/Updated/Mirvane.app/Contents && echo installed >/opt/Updated/Mirvane.app/Contents/Info.plist &&
  echo "allow-bundle = /opt/Updated/Mirvane.app" >>/etc/mirvane/mirvaned.conf'
in_container systemctl restart "$service"
wait_for 30 as_mira mirvanectl status >/dev/null || fail "the daemon did not serve mira again after its restart"
as_mira sh -c 'mkdir -p /home/mira/Downloads/Mirvane.app/Contents/MacOS /home/mira/Tree/sub && echo updated >/home/mira/Downloads/Mirvane.app/Contents/Info.plist &&
  echo program >/home/mira/Downloads/Mirvane.app/Contents/MacOS/Mirvane && chmod 4755 /home/mira/Downloads/Mirvane.app/Contents/MacOS/Mirvane &&
  touch /home/mira/Downloads/client /home/mira/Tree/sub/file'
answer=$(echo '["updateClient:newBundle:oldBundle:", "/home/mira/Downloads/client", "/home/mira/Downloads/Mirvane.app", "/opt/Updated/Mirvane.app"]' |
  as_mira mirvanectl session)
[ "$answer" = true ] || fail "mira's update answered: $answer"
[ "$(in_container cat /opt/Updated/Mirvane.app/Contents/Info.plist)" = updated ] || fail "mira's update did not replace the bundle"
[ "$(in_container sh -c 'find /opt/Updated/Mirvane.app -printf "%u:%g\n" | sort -u')" = root:root ] ||
  fail "mira's update did not give the new bundle the installed bundle's owner"
[ "$(in_container stat -c %a /opt/Updated/Mirvane.app/Contents/MacOS/Mirvane)" = 755 ] ||
  fail "the set-user-id bit of mira's program survived its change of owner"
! in_container test -e /home/mira/Downloads/Mirvane.app -o -e /home/mira/Downloads/client ||
  fail "mira's update left her new bundle or her marker"
# Her own tree may go to the installed bundle's owner, never to anyone else.
answer=$(echo '["recursiveChown:uid:gid:", "/home/mira/Tree", 0, 0]' | as_mira mirvanectl session)
[ "$answer" = null ] || fail "mira's recursiveChown answered: $answer"
[ "$(in_container sh -c 'find /home/mira/Tree -printf "%u:%g\n" | sort -u')" = root:root ] ||
  fail "mira's recursiveChown did not change every owner"
answer=$(echo '["recursiveChown:uid:gid:", "/home/mira/Sync", 4242, 4242]' | as_mira mirvanectl session)
grep -q '"error"' <<<"$answer" || fail "mira's recursiveChown to a stranger's ids answered: $answer"
in_container rm -rf /opt/Updated /home/mira/Apps /home/mira/Tree
# The sync application, which the restart cut off, is the daemon's client again.
sync_registered() { in_container mirvanectl status | grep -qF "/com.quorvel.mirvane.sync."; }
wait_for 30 sync_registered || fail "mirvane-sync did not register again after the daemon's restart"
say "the application update and recursiveChown work, for root and for an admitted user"

# --- the normal stop: the last client leaves; the daemon removes the markers

in_container pkill -TERM -x mirvane-sync
wait "$sync_pid" || true
wait_for 8 daemon_gone || fail "the daemon did not stop when its last client left"
say "the last client left: the daemon stopped after $waited s"
for marker in /tmp/mirvane-daemon.launch /var/run/mirvane-daemon.launch; do
  ! in_container test -e "$marker" || fail "$marker is left after the normal stop"
done
# What systemctl status shows at once: inactive, ended well, with no restart to wait
# for and no start condition that failed.
state() {
  local property
  for property in ActiveState SubState Result ConditionResult; do in_container systemctl show -P "$property" "$service"; done |
    paste -sd' '
}
stopped_cleanly() { [ "$(state)" = "inactive dead success yes" ]; }
wait_for 5 stopped_cleanly || fail "after the normal stop, $service is: $(state)"
shown=$(in_container systemctl status --no-pager "$service" 2>&1 || true)
! grep -Eq "auto-restart|condition" <<<"$shown" || fail "after the normal stop, systemctl status says: $shown"
# Past the 10 s: nothing starts it again, and it stays as it was.
if wait_for 12 daemon_back; then fail "the daemon was started again after its normal stop"; fi
stopped_cleanly || fail "after the normal stop, $service is: $(state)"
in_container systemctl is-active --quiet "$path_unit" || fail "$path_unit stopped watching"
say "the daemon stays stopped"

in_container touch /tmp/mirvane-daemon.launch
wait_for 2 daemon_runs || fail "no daemon 2 s after a marker was made again"
say "marker made again: the daemon runs after $waited s"

# --- purged: nothing left

in_container dpkg --purge mirvane >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge failed"; }
wait_for 5 daemon_gone || fail "a daemon runs after the purge"
left=$(in_container sh -c "ls -d /etc/systemd/system/$label.* /etc/systemd/system/*/$label.* /opt/Mirvane \
  /Library/LaunchDaemons/$label.plist /tmp/mirvane-daemon.launch /var/run/mirvane-daemon.launch /run/launchctl 2>/dev/null" || true)
[ -z "$left" ] || fail "left after the purge: $left"
units=$(in_container systemctl list-units --all --no-legend --plain "$label.*" "$quick_label.*" "$clean_label.*")
[ -z "$units" ] || fail "units still known after the purge: $units"
say "purged: no unit, no process, no file left"
say "passed"
