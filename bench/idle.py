#!/usr/bin/env python3
"""Idle benchmark: the whole integration left alone, and how often each of its
threads wakes.

It starts what scripts/run starts (the daemon on the real event device, the sync
application mirroring a folder, and `mirvane-finder show` with the extension), lets
them settle, then leaves them alone for --seconds (default 120) and prints, for
every process and thread, its wake-ups per second: the voluntary context switches
that /proc/<pid>/task/<tid>/status counts (a thread switches voluntarily each time
it goes to sleep, so each is one wake-up), with the involuntary ones beside them.
The target is at most 1 wake-up per second in all: the daemon answers a waiting
pull after its 3 s wait, and the sync application pulls again.

With --user UID the sync application and `mirvane-finder show` run as that user
(the daemon admits it), whose service folder is then the /tmp fallback; --flood N
has another user (65533) take that folder first and make N files of the user's
prefix in /tmp, as an attacker would: an idle host must still cost nothing. The
CPU time of each thread over the idle time (the scheduler's) is printed too.

Beside them, in the same seconds, the yardsticks watch the same folder: `inotifywait
-m -r` and the two fanotify floors of bench/fanotify_floor.cpp (--no-yardsticks leaves
them out). --rounds N starts everything afresh N times and prints the medians, by
process and thread name.

The daemon watches whole file systems, so any file written anywhere on them would
wake it. The programs therefore run in a mount namespace of this script's own,
chrooted into a tmpfs that holds copies of them and of the libraries they load:
the only file system they can see is that tmpfs (with /proc, and /dev, which the
daemon does not watch), and nothing else writes to it. Their logs go to files
outside it. Run as root (the daemon's event device needs it):

    bench/idle.py                          # build/, 120 s
    bench/idle.py --build ../old/build --seconds 60
    bench/idle.py --user 65534 --flood 200000
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import LineReader, children, in_private_namespace, libraries, median, read, threads_of  # noqa: E402
from benchlib import must as wait_for  # noqa: E402

EXTENSION = "Contents/PlugIns/Mirvane Finder Integration.appex"
ATTACKER = 65533
def executables(folder):
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            if os.access(path, os.X_OK) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def flood(jail, user, count):
    """Another user takes the user's /tmp folder and fills /tmp with its prefix."""
    tmp = os.path.join(jail, "mroot/tmp")
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(ATTACKER)
            os.setuid(ATTACKER)
            os.mkdir(os.path.join(tmp, f"mirvane-{user}"), 0o777)
            for i in range(count):
                os.close(os.open(os.path.join(tmp, f"mirvane-{user}-{i}"), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
            os._exit(0)
        except OSError as e:
            print(f"idle.py: the flood failed: {e}", file=sys.stderr)
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        sys.exit("idle.py: the flood could not be made")


def build_jail(jail, build):
    """Copies the programs, their libraries and the few system files they read."""
    app = os.path.join(build, "Mirvane.app")
    finder = os.path.join(build, "tools/mirvane-finder/mirvane-finder")
    for needed in (app, finder):
        if not os.path.exists(needed):
            sys.exit(f"idle.py: {needed} is missing: build the targets mirvane_app and mirvane-finder first")
    shutil.copytree(app, os.path.join(jail, "app/Mirvane.app"), symlinks=True)
    os.makedirs(os.path.join(jail, "bin"))
    shutil.copy2(finder, os.path.join(jail, "bin/mirvane-finder"))
    programs = list(executables(app)) + [finder]
    floor = os.path.join(build, "bench/fanotify_floor")
    for yardstick in (shutil.which("inotifywait"), floor):
        if yardstick and os.path.exists(yardstick):
            shutil.copy2(yardstick, os.path.join(jail, "bin", os.path.basename(yardstick)))
            programs.append(yardstick)
    for library in sorted({lib for program in programs for lib in libraries(program)}):
        target = os.path.join(jail, library.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(library, target)  # the file itself, where a link names it
    os.makedirs(os.path.join(jail, "etc"))
    for name in ("passwd", "group", "nsswitch.conf"):
        if os.path.exists(f"/etc/{name}"):
            shutil.copy2(f"/etc/{name}", os.path.join(jail, "etc", name))
    for folder, mode in (("tmp", 0o1777), ("root", 0o700), ("proc", 0o555), ("dev", 0o755),
                         ("mroot/var/run", 0o755), ("mroot/etc/mirvane", 0o755), ("mroot/tmp", 0o1777),
                         ("home/sync", 0o755), ("mirror", 0o755)):
        os.makedirs(os.path.join(jail, folder), exist_ok=True)
        os.chmod(os.path.join(jail, folder), mode)
    for i in range(3):
        with open(os.path.join(jail, f"home/sync/file{i}.txt"), "w") as f:
            f.write("idle\n")
    subprocess.run(["mount", "-t", "proc", "proc", os.path.join(jail, "proc")], check=True)
    # devtmpfs is not watched by the daemon: the real /dev (without its sub-mounts).
    subprocess.run(["mount", "--bind", "/dev", os.path.join(jail, "dev")], check=True)


def run(args):
    jail = tempfile.mkdtemp(prefix="mirvane-idle-")
    logs = tempfile.mkdtemp(prefix="mirvane-idle-logs-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=512m", "idle", jail], check=True)
    processes = []
    try:
        build_jail(jail, os.path.abspath(args.build))
        chroot = shutil.which("chroot") or "/usr/sbin/chroot"
        env = {"PATH": "/bin", "HOME": "/root", "MIRVANE_ROOT": "/mroot", "LANG": "C.UTF-8"}
        user_env = dict(env)
        if args.user is not None:
            with open(os.path.join(jail, "mroot/etc/mirvane/mirvaned.conf"), "w") as f:
                f.write(f"allow-uid = {args.user}\n")
            os.makedirs(os.path.join(jail, "home/user"))
            for folder in ("home/user", "home/sync", "mirror") + tuple(f"home/sync/file{i}.txt" for i in range(3)):
                os.chown(os.path.join(jail, folder), args.user, args.user)
            user_env["HOME"] = "/home/user"
            if args.flood:
                flood(jail, args.user, args.flood)

        def start(name, command, as_user=False, **kwargs):
            log = open(os.path.join(logs, f"{name}.log"), "w")
            prefix = [chroot]
            if as_user and args.user is not None:
                prefix.append(f"--userspec={args.user}:{args.user}")
            process = subprocess.Popen(prefix + [jail] + command, env=user_env if as_user else env,
                                       stdin=subprocess.DEVNULL,
                                       stderr=log, stdout=kwargs.get("stdout", log), start_new_session=True)
            processes.append((name, process))
            return process, os.path.join(logs, f"{name}.log")

        daemon, daemon_log = start("mirvaned", ["/app/Mirvane.app/Contents/MacOS/mirvaned"])
        wait_for(lambda: "Starting daemon with name" in read(daemon_log), 20, "the daemon's start")
        sync, sync_log = start("mirvane-sync", ["/app/Mirvane.app/Contents/MacOS/mirvane-sync", "--folder",
                                                "/home/sync", "--mirror", "/mirror"], as_user=True)
        wait_for(lambda: "Registered with the event daemon" in read(sync_log), 20,
                 "the sync application's registration")
        finder, _ = start("mirvane-finder", ["/bin/mirvane-finder", "show", f"/app/Mirvane.app/{EXTENSION}",
                                             "/home/sync"], as_user=True, stdout=subprocess.PIPE)
        badges = LineReader(finder.stdout)
        wait_for(lambda: sum('"SYNCED"' in line for _, line in badges.snapshot()) >= 3, 30,
                 "the badges of the folder's files")
        wait_for(lambda: children(finder.pid), 10, "the extension's start")
        extension = children(finder.pid)[0]
        time.sleep(args.settle)

        watched = [("mirvaned", daemon.pid), ("mirvane-sync", sync.pid), ("mirvane-finder", finder.pid),
                   ("extension", extension)]
        # The yardsticks, watching the same folder in the same seconds.
        if args.yardsticks:
            for name, command in (("inotifywait", ["/bin/inotifywait", "-m", "-r", "-q", "/home/sync"]),
                                  ("floor", ["/bin/fanotify_floor", "/home/sync"]),
                                  ("floor with a cache", ["/bin/fanotify_floor", "--cache", "/home/sync"])):
                watched.append((name, start(name, command)[0].pid))
            time.sleep(1)
        before = {pid: threads_of(pid) for _, pid in watched}
        started = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - started
        after = {pid: threads_of(pid) for _, pid in watched}
        # {process: {thread (tid): (wake-ups/s, involuntary/s, CPU ms)}}
        figures = {}
        for label, pid in watched:
            figures[label] = {}
            for tid, (name, cpu, voluntary, involuntary) in sorted(after[pid].items()):
                was = before[pid].get(tid, (name, 0, 0, 0))
                figures[label][f"{name} ({tid})"] = ((voluntary - was[2]) / elapsed, (involuntary - was[3]) / elapsed,
                                                     (cpu - was[1]) / 1e6)
        return elapsed, figures
    finally:
        for name, process in reversed(processes):
            if process.poll() is None and name != "mirvaned":
                process.send_signal(signal.SIGINT if name == "mirvane-finder" else signal.SIGTERM)
                try:
                    process.wait(15)
                except subprocess.TimeoutExpired:
                    process.kill()
        for name, process in processes:
            if name == "mirvaned":
                # Left without clients, the daemon stops by itself.
                try:
                    process.wait(15)
                except subprocess.TimeoutExpired:
                    print("idle.py: the daemon did not stop by itself", file=sys.stderr)
                    process.kill()
                    process.wait()
        subprocess.run(["umount", "--recursive", "--lazy", jail])
        os.rmdir(jail)
        if args.keep_logs:
            print(f"logs: {logs}", file=sys.stderr)
        else:
            shutil.rmtree(logs, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--seconds", type=float, default=120, help="how long the integration is left idle (default 120)")
    parser.add_argument("--settle", type=float, default=5, help="seconds left to settle before counting (default 5)")
    parser.add_argument("--user", type=int, help="run the sync application and the host as this user (default: root)")
    parser.add_argument("--flood", type=int, default=0,
                        help="with --user: another user takes the user's /tmp folder and makes this many names beside it")
    parser.add_argument("--rounds", type=int, default=1, help="runs, each from a fresh start; medians (default 1)")
    parser.add_argument("--no-yardsticks", dest="yardsticks", action="store_false",
                        help="leave out inotifywait and the two floors watching the same folder")
    parser.add_argument("--keep-logs", action="store_true", help="keep the programs' logs and say where")
    args = parser.parse_args()
    if args.flood and args.user is None:
        parser.error("--flood needs --user")
    if os.geteuid() != 0:
        sys.exit("idle.py: run as root (the daemon's event device needs it)")
    # A mount namespace of its own: the tmpfs and the mounts made in it are seen by
    # nobody else and go with it.
    in_private_namespace()
    rounds = []
    for round_ in range(args.rounds):
        elapsed, figures = run(args)
        rounds.append(figures)
        print(f"round {round_ + 1}: idle for {elapsed:.1f} s", file=sys.stderr)
    print_figures(rounds)


def print_figures(rounds):
    """Each thread's figures as measured (one round) or, by process and thread name, their medians."""
    print(f"wake-ups per second (voluntary context switches), involuntary beside them; "
          f"{'medians of ' + str(len(rounds)) + ' rounds' if len(rounds) > 1 else 'one round'}")
    print(f"{'process: thread':48}{'wake-ups/s':>12}{'involuntary/s':>15}{'CPU ms':>10}")
    integration = 0.0
    for label in rounds[0]:
        names = rounds[0][label] if len(rounds) == 1 else sorted(
            {name.rsplit(" (", 1)[0] for r in rounds for name in r.get(label, {})})

        def of(figures, name):
            if len(rounds) == 1:
                return figures[name]
            same = [v for k, v in figures.items() if k.rsplit(" (", 1)[0] == name]
            return tuple(sum(v[i] for v in same) for i in range(3))

        process_total = 0.0
        for name in names:
            values = tuple(median([of(r.get(label, {}), name)[i] for r in rounds]) for i in range(3))
            process_total += values[0]
            print(f"{f'{label}: {name}':48}{values[0]:>12.3f}{values[1]:>15.3f}{values[2]:>10.1f}")
        print(f"{f'{label}, all threads':48}{process_total:>12.3f}")
        if label in ("mirvaned", "mirvane-sync", "mirvane-finder", "extension"):
            integration += process_total
    print(f"{'the integration in all':48}{integration:>12.3f}   (target: at most 1)")


if __name__ == "__main__":
    main()
