#!/usr/bin/env python3
"""Scattered folders: changes spread over many more folders than the daemon's
directory cache holds, against `inotifywait -m -r` and the two fanotify floors
(bench/fanotify_floor.cpp, without and with a cache of directory paths), in one run.

A tree of --folders folders (1,000 to a parent) is made on a tmpfs of its own.
Each round picks --changed of them at random (the same for every contender of the
round) and makes --changes changes spread over them in a random order, each the
creation of an empty file (one event, the same for every contender). Per contender
it prints: changes made and delivered, CPU per change (schedstat: the time on a CPU
of every thread of the contender's processes, from the first change to the last line
seen), that CPU against inotifywait's, and the daemon's peak resident memory (VmHWM);
then the CPU per change split by thread. --rounds N runs every contender N times,
alternated, and reports the medians; --baseline-build runs another build's daemon and
client in the same run.

The daemon watches whole file systems, so that any file written anywhere would reach
it: every contender runs chrooted into the tmpfs (with copies of the programs and the
libraries they load), in a mount namespace of this script's own, where the only file
system it sees is that tmpfs (with /proc, and /dev, which the daemon does not watch).
inotifywait needs a watch per folder: fs.inotify.max_user_watches is raised by the
tree's folders for the run (other root processes may hold watches too), and put back
after unless someone else changed it meanwhile. Run as root:

    bench/scattered_folders.py                               # 1,001,000 folders, 200,000 changed, one change each
    bench/scattered_folders.py --changes 400000 --rounds 3
    bench/scattered_folders.py --baseline-build ../old/build --folders 250000 --changed 200000
    bench/scattered_folders.py --cpus 2,3 --writer-cpu 4   # contenders and the writer on cores of their own
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import in_private_namespace, libraries  # noqa: E402

WATCHES = "/proc/sys/fs/inotify/max_user_watches"


def schedstat_ns(pids):
    """Nanoseconds on a CPU of every live thread of `pids`, by 'label: thread name'."""
    costs = {}
    for pid, label in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{pid}/task/{task}/comm") as f:
                    name = f.read().strip()
            except (OSError, ValueError):
                continue
            key = f"{label}: {name}"
            costs[key] = costs.get(key, 0) + ns
    return costs


def peak_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Lines:
    """The paths of the creations a contender printed, gathered on a thread."""

    def __init__(self, stream, daemon):
        self.seen = set()
        self.count = 0
        self.lock = threading.Lock()
        self.daemon = daemon
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            path = None
            if self.daemon:
                if '"action":1' in line:
                    try:
                        path = json.loads(line).get("path")
                    except ValueError:
                        pass
            elif line.startswith("CREATE"):
                path = line.partition("|")[2]
            if path is not None:
                with self.lock:
                    self.seen.add(path)
                    self.count += 1

    def has(self, path):
        with self.lock:
            return path in self.seen

    def size(self):
        with self.lock:
            return self.count


def copy_programs(jail, build, into):
    """The daemon, its client and the floor of `build`, under `into` in the jail."""
    programs = {"mirvaned": "Mirvane.app/Contents/MacOS/mirvaned", "mirvanectl": "tools/mirvanectl/mirvanectl",
                "fanotify_floor": "bench/fanotify_floor"}
    copied = []
    for name, relative in programs.items():
        source = os.path.join(build, relative)
        if not os.path.exists(source):
            sys.exit(f"scattered_folders.py: {source} is missing: build mirvane_app, mirvanectl and fanotify_floor")
        target = os.path.join(jail, into, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
        copied.append(source)
    return copied


def build_jail(jail, builds):
    programs = []
    for label, build in builds:
        programs += copy_programs(jail, build, label)
    inotifywait = shutil.which("inotifywait")
    if inotifywait is None:
        sys.exit("scattered_folders.py: inotifywait is missing (Debian package inotify-tools)")
    os.makedirs(os.path.join(jail, "bin"), exist_ok=True)
    shutil.copy2(inotifywait, os.path.join(jail, "bin/inotifywait"))
    programs.append(inotifywait)
    for library in sorted({lib for program in programs for lib in libraries(program)}):
        target = os.path.join(jail, library.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(library, target)
    os.makedirs(os.path.join(jail, "etc"), exist_ok=True)
    for name in ("passwd", "group", "nsswitch.conf"):
        if os.path.exists(f"/etc/{name}"):
            shutil.copy2(f"/etc/{name}", os.path.join(jail, "etc", name))
    for folder, mode in (("tmp", 0o1777), ("root", 0o700), ("proc", 0o555), ("dev", 0o755)):
        os.makedirs(os.path.join(jail, folder), exist_ok=True)
        os.chmod(os.path.join(jail, folder), mode)
    subprocess.run(["mount", "-t", "proc", "proc", os.path.join(jail, "proc")], check=True)
    subprocess.run(["mount", "--bind", "/dev", os.path.join(jail, "dev")], check=True)


def make_tree(tree, folders):
    """tree/p0000/d000 ...: `folders` folders, 1,000 to a parent (the parents counted too)."""
    made = []
    parent = 0
    while len(made) < folders:
        top = os.path.join(tree, f"p{parent:04d}")
        os.makedirs(top, exist_ok=True)
        made.append(top)
        for child in range(1000):
            if len(made) >= folders:
                break
            path = os.path.join(top, f"d{child:03d}")
            os.mkdir(path)
            made.append(path)
        parent += 1
    return made


class Contender:
    def __init__(self, name, jail, args, logs, program_dir=None):
        self.name = name
        self.processes = []
        self.daemon = None
        chroot = shutil.which("chroot") or "/usr/sbin/chroot"
        env = {"PATH": "/bin", "HOME": "/root", "MIRVANE_ROOT": "/mroot", "LANG": "C.UTF-8"}
        cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else None

        def start(command, stdout, label):
            log = open(os.path.join(logs, f"{name.replace(' ', '_')}-{label}.log"), "w")
            process = subprocess.Popen([chroot, jail] + command, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                                       stderr=log, start_new_session=True,
                                       preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
            self.processes.append((process, label, log))
            return process

        if name.startswith("mirvaned"):
            for sub in ("mroot/var/run", "mroot/etc/mirvane", "mroot/tmp"):
                os.makedirs(os.path.join(jail, sub), exist_ok=True)
            self.daemon = start([f"/{program_dir}/mirvaned"], subprocess.DEVNULL, "daemon")
            log = os.path.join(logs, f"{name.replace(' ', '_')}-daemon.log")
            wait_for(lambda: "Starting daemon" in open(log, errors="replace").read(), 20, f"{name}'s start")
            client = start([f"/{program_dir}/mirvanectl", "watch", "/tree"], subprocess.PIPE, "client")
        elif name.startswith("floor"):
            client = start([f"/{program_dir}/fanotify_floor"] + (["--cache"] if "cache" in name else []) + ["/tree"],
                           subprocess.PIPE, "watcher")
        else:
            client = start(["/bin/inotifywait", "-m", "-r", "-e", "create", "--format", "%e|%w%f", "/tree"],
                           subprocess.PIPE, "watcher")
            log = os.path.join(logs, f"{name}-watcher.log")

            def established():
                if client.poll() is not None:
                    raise RuntimeError(f"inotifywait ended: {open(log, errors='replace').read().strip()}")
                return "Watches established" in open(log, errors="replace").read()

            wait_for(established, args.setup_timeout, "inotifywait's watches")
        self.client = client
        self.lines = Lines(client.stdout, self.daemon is not None)

    def labelled_pids(self):
        return [(process.pid, label) for process, label, _ in self.processes]

    def stop(self):
        for process, label, _ in self.processes:
            if label != "daemon" and process.poll() is None:
                process.send_signal(signal.SIGINT)
        for process, label, log in self.processes:
            try:
                # Left without clients, the daemon stops by itself.
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            log.close()


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError(f"{what} did not happen within {seconds} s")


def run_one(contender, jail, folders, args, tag):
    """Makes the round's changes under a started contender; its figures."""
    # Ready once it reports a change: a marker made again every half second until one is
    # seen (a watcher that has not placed its marks yet misses the first).
    markers = []

    def reported():
        if any(contender.lines.has(marker) for marker in markers):
            return True
        if not markers or time.monotonic() - reported.last > 0.5:
            markers.append(os.path.join(folders[-1], f"ready-{tag}-{len(markers)}"))
            os.close(os.open(os.path.join(jail, markers[-1].lstrip("/")), os.O_CREAT | os.O_EXCL | os.O_RDONLY, 0o644))
            reported.last = time.monotonic()
        return False

    reported.last = 0.0
    wait_for(reported, args.setup_timeout, f"{contender.name}'s first line")
    paths = [os.path.join(folder, f"c{tag}-{i}") for i, folder in enumerate(folders_for_changes(folders, args, tag))]
    expected = set(paths)
    if args.writer_cpu is not None:
        os.sched_setaffinity(0, {args.writer_cpu})
    perf = None
    if args.perf and contender.daemon:
        perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(contender.daemon.pid), "-o",
                                 f"{args.perf}.{tag}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    before_lines = contender.lines.size()
    before = schedstat_ns(contender.labelled_pids())
    started = time.monotonic()
    for path in paths:
        os.close(os.open(os.path.join(jail, path.lstrip("/")), os.O_CREAT | os.O_EXCL | os.O_RDONLY, 0o644))
    written = time.monotonic() - started
    # Every change seen, or nothing new for --settle seconds.
    last_count, last_change = -1, time.monotonic()
    while time.monotonic() - started < args.timeout:
        count = contender.lines.size()
        if count != last_count:
            last_count, last_change = count, time.monotonic()
            if count - before_lines >= len(paths):
                break
        elif time.monotonic() - last_change > args.settle:
            break
        time.sleep(0.05)
    after = schedstat_ns(contender.labelled_pids())
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(60)
    with contender.lines.lock:
        delivered = len(expected & contender.lines.seen)
    threads = {key: (ns - before.get(key, 0)) / 1e3 / max(delivered, 1) for key, ns in after.items()}
    return {
        "changes": len(paths),
        "delivered": delivered,
        "written_s": written,
        "cpu_us_per_change": (sum(after.values()) - sum(before.values())) / 1e3 / max(delivered, 1),
        "peak_rss_mib": peak_rss_kib(contender.daemon.pid) / 1024 if contender.daemon else float("nan"),
        "threads": threads,
    }


def folders_for_changes(folders, args, tag):
    """--changes folders, spread over --changed of the tree's, in a random order (seeded by round)."""
    rng = random.Random(f"scattered-{tag.split('-')[0]}")
    chosen = rng.sample(folders, min(args.changed, len(folders)))
    spread = [chosen[i % len(chosen)] for i in range(args.changes)]
    rng.shuffle(spread)
    return spread


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def run(args):
    jail = tempfile.mkdtemp(prefix="mirvane-scattered-")
    logs = tempfile.mkdtemp(prefix="mirvane-scattered-logs-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=4g,nr_inodes=0", "scattered", jail], check=True)
    watches = int(open(WATCHES).read())
    needed = args.folders + 1000
    raised = None
    try:
        builds = [("app", os.path.abspath(args.build))]
        if args.baseline_build:
            builds.append(("base", os.path.abspath(args.baseline_build)))
        build_jail(jail, builds)
        started = time.monotonic()
        folders = ["/" + os.path.relpath(path, jail) for path in make_tree(os.path.join(jail, "tree"), args.folders)]
        print(f"tree of {len(folders)} folders made in {time.monotonic() - started:.1f} s", file=sys.stderr)
        contenders = [("mirvaned", "app")]
        if args.baseline_build:
            contenders.insert(0, ("mirvaned (base)", "base"))
        contenders.append(("inotifywait", None))
        if not args.no_floor:
            contenders += [("floor", "app"), ("floor with a cache", "app")]
        # Other root processes of the machine may hold watches of their own: the tree's
        # come on top of what the limit allows now.
        if any(name == "inotifywait" for name, _ in contenders):
            raised = watches + needed
            with open(WATCHES, "w") as f:
                f.write(str(raised))
        results = {name: [] for name, _ in contenders}
        for round_ in range(args.rounds):
            for index, (name, program_dir) in enumerate(contenders):
                contender = Contender(name, jail, args, logs, program_dir)
                try:
                    results[name].append(run_one(contender, jail, folders, args, f"{round_}-{index}"))
                finally:
                    contender.stop()
                print(f"round {round_ + 1}, {name}: {results[name][-1]['cpu_us_per_change']:.2f} µs per change",
                      file=sys.stderr)
        report(results, args)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"folders": args.folders, "changed": args.changed, "changes": args.changes,
                           "rounds": results}, f, indent=1)
    finally:
        # Put back unless someone else has changed it since.
        if raised is not None and int(open(WATCHES).read()) == raised:
            with open(WATCHES, "w") as f:
                f.write(str(watches))
        subprocess.run(["umount", "--recursive", "--lazy", jail])
        os.rmdir(jail)
        if args.keep_logs:
            print(f"logs: {logs}", file=sys.stderr)
        else:
            shutil.rmtree(logs, ignore_errors=True)


def report(results, args):
    print(f"{args.folders} folders, {args.changes} changes over {args.changed} of them, "
          f"medians of {args.rounds} round(s)")
    reference = median([r["cpu_us_per_change"] for r in results.get("inotifywait", [])]) if "inotifywait" in results \
        else float("nan")
    print(f"{'':22}{'changes':>9}{'delivered':>11}{'CPU µs/change':>15}{'× inotifywait':>15}{'peak RSS MiB':>14}")
    for name, rounds in results.items():
        cpu = median([r["cpu_us_per_change"] for r in rounds])
        print(f"{name:22}{median([r['changes'] for r in rounds]):>9}{median([r['delivered'] for r in rounds]):>11}"
              f"{cpu:>15.2f}{cpu / reference:>15.2f}{median([r['peak_rss_mib'] for r in rounds]):>14.1f}")
    print()
    print(f"{'CPU µs per change, by thread':52}{'median':>10}")
    for name, rounds in results.items():
        for thread in sorted({t for r in rounds for t in r["threads"]}):
            value = median([r["threads"].get(thread, 0.0) for r in rounds])
            if value >= 0.005:
                print(f"{(name + ' ' + thread)[:52]:52}{value:>10.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--baseline-build", help="another build whose daemon and client are measured too")
    parser.add_argument("--folders", type=int, default=1001000, help="folders in the tree (default 1,001,000)")
    parser.add_argument("--changed", type=int, default=200000, help="folders changed in a round (default 200,000)")
    parser.add_argument("--changes", type=int, default=200000,
                        help="changes in a round, spread over the changed folders (default 200,000: one each)")
    parser.add_argument("--rounds", type=int, default=1, help="runs of every contender, alternated (default 1)")
    parser.add_argument("--no-floor", action="store_true", help="leave out the two floor contenders")
    parser.add_argument("--cpus", help="CPUs the contenders run on, as 2,3 (default: any)")
    parser.add_argument("--writer-cpu", type=int, help="the CPU the changes are made from (default: any)")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds without a new line that end a round")
    parser.add_argument("--timeout", type=float, default=600.0, help="longest a round waits for its lines")
    parser.add_argument("--setup-timeout", type=float, default=300.0, help="longest a contender takes to start")
    parser.add_argument("--perf", metavar="FILE",
                        help="record the daemon's profile over the changes (perf record -g) into FILE.<round>-<n>")
    parser.add_argument("--json", metavar="FILE", help="also write every round's figures into FILE as JSON")
    parser.add_argument("--keep-logs", action="store_true", help="keep the contenders' logs and say where")
    args = parser.parse_args()
    if args.changed < 1 or args.changes < 1 or args.folders < 1 or args.rounds < 1:
        parser.error("--folders, --changed, --changes and --rounds must be 1 or more")
    if os.geteuid() != 0:
        sys.exit("scattered_folders.py: run as root (the daemon's event device needs it)")
    # A mount namespace of its own: the tmpfs and the mounts made in it are seen by
    # nobody else and go with it.
    in_private_namespace()
    run(args)


if __name__ == "__main__":
    main()
