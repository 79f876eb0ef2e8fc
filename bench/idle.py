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
CPU time of each process over the idle time is printed too.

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
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

EXTENSION = "Contents/PlugIns/Mirvane Finder Integration.appex"
ATTACKER = 65533
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def thread_switches(pid):
    """{tid: (name, voluntary, involuntary)} of every thread of `pid` now."""
    threads = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        threads[int(tid)] = (name, int(status["voluntary_ctxt_switches"]), int(status["nonvoluntary_ctxt_switches"]))
    return threads


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return found


def libraries(program):
    """The shared libraries `program` loads, and its loader, as ldd names them."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    paths = []
    for line in out.splitlines():
        match = re.search(r"=> (/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if match:
            paths.append(match.group(1))
    return paths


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


class Output:
    """A process's output, read on a thread into a list of lines."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    sys.exit(f"idle.py: {what} did not happen within {seconds} s")


def log_has(path, text):
    with open(path, errors="replace") as f:
        return text in f.read()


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
        wait_for(lambda: log_has(daemon_log, "Starting daemon with name"), 20, "the daemon's start")
        sync, sync_log = start("mirvane-sync", ["/app/Mirvane.app/Contents/MacOS/mirvane-sync", "--folder",
                                                "/home/sync", "--mirror", "/mirror"], as_user=True)
        wait_for(lambda: log_has(sync_log, "Registered with the event daemon"), 20, "the sync application's registration")
        finder, _ = start("mirvane-finder", ["/bin/mirvane-finder", "show", f"/app/Mirvane.app/{EXTENSION}",
                                             "/home/sync"], as_user=True, stdout=subprocess.PIPE)
        badges = Output(finder.stdout)
        wait_for(lambda: sum('"SYNCED"' in line for line in badges.lines) >= 3, 30, "the badges of the folder's files")
        wait_for(lambda: children(finder.pid), 10, "the extension's start")
        extension = children(finder.pid)[0]
        time.sleep(args.settle)

        watched = [("mirvaned", daemon.pid), ("mirvane-sync", sync.pid), ("mirvane-finder", finder.pid),
                   ("extension", extension)]
        before = {pid: thread_switches(pid) for _, pid in watched}
        cpu_before = {pid: cpu_seconds(pid) for _, pid in watched}
        started = time.monotonic()
        time.sleep(args.seconds)
        elapsed = time.monotonic() - started
        after = {pid: thread_switches(pid) for _, pid in watched}
        cpu = {pid: cpu_seconds(pid) - cpu_before[pid] for _, pid in watched}

        print(f"idle for {elapsed:.1f} s; wake-ups per second (voluntary context switches), involuntary beside them")
        print(f"{'process: thread (tid)':48}{'wake-ups/s':>12}{'involuntary/s':>15}")
        total = 0.0
        for label, pid in watched:
            process_total = 0.0
            for tid, (name, voluntary, involuntary) in sorted(after[pid].items()):
                was = before[pid].get(tid, (name, 0, 0))
                wakes = (voluntary - was[1]) / elapsed
                process_total += wakes
                print(f"{f'{label}: {name} ({tid})':48}{wakes:>12.3f}{(involuntary - was[2]) / elapsed:>15.3f}")
            print(f"{f'{label}, all threads':48}{process_total:>12.3f}   CPU {cpu[pid]:.2f} s")
            total += process_total
        print(f"{'in all':48}{total:>12.3f}   (target: at most 1)")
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
    parser.add_argument("--keep-logs", action="store_true", help="keep the programs' logs and say where")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.flood and args.user is None:
        parser.error("--flood needs --user")
    if os.geteuid() != 0:
        sys.exit("idle.py: run as root (the daemon's event device needs it)")
    if not args.inside:
        # A mount namespace of its own: the tmpfs and the chroot's mounts are seen by
        # nobody else and go with it.
        sys.exit(subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                                 os.path.abspath(__file__), "--inside"] + sys.argv[1:]).returncode)
    run(args)


if __name__ == "__main__":
    main()
