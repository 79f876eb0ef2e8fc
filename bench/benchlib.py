#!/usr/bin/env python3
"""What the benchmark scripts share: waiting and reading, the CPU and the switches of
each thread, output lines stamped on arrival, percentiles and medians, a private mount
namespace, and a "lab" where contenders see only a file system of the benchmark's own.

Run as a program it is the load generator the scripts start beside their contenders
(pinned to a core of its own):

    benchlib.py writer --mode files|folders|spread --rate CHANGES_PER_S --dir FOLDER [--core N]

files: creates a file and removes the one made 100 creations earlier, in FOLDER;
folders: makes a new folder and three files in it; spread: creates a file in each
folder two levels below FOLDER in turn (see make_spread: folders a watcher started
after them has not seen yet), one per folder, and then again. It runs until SIGTERM
or SIGINT.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")
PRIVATE_MARK = "MIRVANE_BENCH_PRIVATE"


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(condition, timeout=30.0, step=0.005):
    """Polls `condition` until it holds (True) or `timeout` seconds pass (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return False


def must(condition, timeout, what, step=0.05):
    if not wait_for(condition, timeout, step):
        sys.exit(f"{os.path.basename(sys.argv[0])}: {what} did not happen within {timeout} s")


def mounted(point):
    return any(line.split()[4] == point for line in read("/proc/self/mountinfo").splitlines())


def cpu_seconds(pid):
    """User and system time of a whole process, at the clock tick's resolution."""
    try:
        fields = read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except IndexError:
        return 0.0


def rss_kib(pid):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def children(pid):
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        found += [int(child) for child in read(f"/proc/{pid}/task/{task}/children").split()]
    return found


def threads_of(pid):
    """{tid: (name, cpu_ns, voluntary, involuntary)} of every thread of `pid` now.

    The CPU time is the scheduler's (schedstat, in nanoseconds), not the tick-sampled
    user and system times of /proc/<pid>/stat, which a thread that runs for a few
    microseconds at a time mostly escapes."""
    threads = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tasks:
        base = f"/proc/{pid}/task/{tid}"
        name, schedstat = read(f"{base}/comm").strip(), read(f"{base}/schedstat").split()
        status = read(f"{base}/status")
        if not schedstat or not status:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        threads[int(tid)] = (name, int(schedstat[0]), int(fields["voluntary_ctxt_switches"]),
                             int(fields["nonvoluntary_ctxt_switches"]))
    return threads


def thread_costs(processes):
    """{"label: thread name": [cpu_ns, voluntary, involuntary]} summed over threads of
    the same name, for (label, pid) pairs."""
    costs = {}
    for label, pid in processes:
        for name, cpu, voluntary, involuntary in threads_of(pid).values():
            each = costs.setdefault(f"{label}: {name}", [0, 0, 0])
            each[0] += cpu
            each[1] += voluntary
            each[2] += involuntary
    return costs


def cost_difference(before, after):
    """What each thread spent between two thread_costs: {key: (cpu_ns, voluntary, involuntary)}."""
    zero = (0, 0, 0)
    return {key: tuple(now - was for now, was in zip(values, before.get(key, zero))) for key, values in after.items()}


def totals(difference):
    """(cpu_ns, switches) of all threads of a cost_difference."""
    return (sum(v[0] for v in difference.values()), sum(v[1] + v[2] for v in difference.values()))


class LineReader:
    """Reads a process's output lines on a thread, stamping each on arrival (monotonic ns)."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for raw in stream:
            now = time.monotonic_ns()
            with self.lock:
                self.lines.append((now, raw.decode("utf-8", "replace").rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def count(self):
        with self.lock:
            return len(self.lines)


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def median(values):
    values = [v for v in values if v == v]  # without NaN
    return statistics.median(values) if values else float("nan")


def median_of_rounds(rounds):
    """Medians of the rounds' results, key by key; dictionaries of numbers or of tuples
    (per-thread splits) key by key and place by place."""
    merged = {}
    for key in rounds[0]:
        values = [r.get(key) for r in rounds]
        if isinstance(values[0], dict):
            inner = sorted({k for v in values for k in v})
            width = max(len(v[k]) for v in values for k in v) if inner else 0
            merged[key] = {k: tuple(median([v.get(k, (0.0,) * width)[i] for v in values]) for i in range(width))
                           for k in inner}
        elif isinstance(values[0], (int, float)):
            merged[key] = median(values)
        else:
            merged[key] = values[0]
    return merged


def load_average():
    return " ".join(read("/proc/loadavg").split()[:3])


def in_private_namespace(argv=None):
    """Runs this script again in a mount namespace of its own unless it already is:
    its mounts are seen by no other process and go with it."""
    if os.environ.get(PRIVATE_MARK) == "1":
        return
    env = dict(os.environ, **{PRIVATE_MARK: "1"})
    argv = argv if argv is not None else sys.argv
    os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + argv, env)


def libraries(program):
    """The shared libraries `program` loads, and its loader, as ldd names them."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    paths = []
    for line in out.splitlines():
        match = re.search(r"=> (/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if match:
            paths.append(match.group(1))
    return paths


def cores(text):
    """"11-13,15" -> [11, 12, 13, 15]; "" -> [] (not pinned)"""
    found = []
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        found += range(int(first), int(last or first) + 1)
    return found


class Lab:
    """A place where the contenders see no file system but the benchmark's own.

    The daemon marks every file system it sees, so any file written anywhere on them
    wakes it, and a watcher of the whole file system pays for every other process's
    changes. In a private mount namespace (see in_private_namespace) the lab is a tmpfs
    holding copies of the programs and of the libraries they load, with /proc, /dev
    (which the daemon does not watch) and, at /data, an ext4 image on a loop device;
    the contenders run chrooted into it. The image's file lives outside the lab. This
    script, outside the chroot, makes the changes under `outside(path)`."""

    def __init__(self, programs, image_mib=2048, inodes=600_000, extra_tmpfs=()):
        """programs: {name inside /bin: path}; extra_tmpfs: names of tmpfs mounted at /NAME."""
        self.top = tempfile.mkdtemp(prefix="mirvane-lab-")
        self.root = os.path.join(self.top, "jail")
        self.loop = None
        self.points = []
        try:
            self._mount(["-t", "tmpfs", "-o", f"size={image_mib + 64}m", "lab"], self.top)
            os.makedirs(self.root)
            self._mount(["-t", "tmpfs", "-o", "mode=0755,size=512m", "jail"], self.root)
            for name, source in programs.items():
                self.install(name, source)
            for name in ("passwd", "group", "nsswitch.conf"):
                if os.path.exists(f"/etc/{name}"):
                    os.makedirs(self.outside("/etc"), exist_ok=True)
                    shutil.copy2(f"/etc/{name}", self.outside(f"/etc/{name}"))
            for folder, mode in (("tmp", 0o1777), ("root", 0o700), ("proc", 0o555), ("dev", 0o755),
                                 ("mroot/var/run", 0o755), ("mroot/etc/mirvane", 0o755), ("mroot/tmp", 0o1777),
                                 ("data", 0o755)):
                os.makedirs(self.outside("/" + folder), exist_ok=True)
                os.chmod(self.outside("/" + folder), mode)
            self._mount(["-t", "proc", "proc"], self.outside("/proc"))
            self._mount(["--bind", "/dev"], self.outside("/dev"))
            image = os.path.join(self.top, "data.img")
            with open(image, "wb") as f:
                f.truncate(image_mib << 20)
            subprocess.run(["mkfs.ext4", "-q", "-F", "-N", str(inodes), "-E", "lazy_itable_init=0,lazy_journal_init=0",
                            image], check=True)
            self.loop = subprocess.run(["losetup", "-f", "--show", image], capture_output=True, text=True,
                                       check=True).stdout.strip()
            self._mount([self.loop], self.outside("/data"))
            for name in extra_tmpfs:
                os.makedirs(self.outside("/" + name), exist_ok=True)
                self._mount(["-t", "tmpfs", "-o", "size=4g,nr_inodes=0", name], self.outside("/" + name))
        except BaseException:
            self.close()
            raise

    def _mount(self, arguments, point):
        subprocess.run(["mount"] + arguments + [point], check=True)
        self.points.append(point)

    def install(self, name, source):
        """Copies a program to /bin/NAME with its libraries (the files themselves, where links name them)."""
        os.makedirs(self.outside("/bin"), exist_ok=True)
        shutil.copy2(source, self.outside("/bin/" + name))
        for library in libraries(source):
            target = self.outside(library)
            if not os.path.exists(target):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy2(library, target)

    def outside(self, path):
        """The path, as this script sees it, of `path` inside the lab."""
        return self.root + path

    def inside(self, path):
        return path[len(self.root):] if path.startswith(self.root + "/") else path

    def command(self, argv, cpus=None):
        """argv run chrooted into the lab (programs by their name in /bin), pinned to `cpus`."""
        prefix = ["taskset", "-c", ",".join(map(str, cpus))] if cpus else []
        return prefix + [shutil.which("chroot") or "/usr/sbin/chroot", self.root] + argv

    def close(self):
        for point in reversed(self.points):
            if subprocess.run(["umount", point], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", point])
            if point.endswith("/data") and self.loop:
                subprocess.run(["losetup", "-d", self.loop])
                self.loop = None
        self.points = []
        shutil.rmtree(self.top, ignore_errors=True)


class Writer:
    """The load generator (this file run as `writer`) as a process, pinned to `core`."""

    def __init__(self, mode, rate, folder, core=None):
        os.makedirs(folder, exist_ok=True)
        command = [sys.executable, os.path.abspath(__file__), "writer", "--mode", mode, "--rate", str(rate),
                   "--dir", folder]
        if core is not None:
            command += ["--core", str(core)]
        self.process = subprocess.Popen(command)
        self.folder = folder

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def make_spread(folder, count, fanout=100):
    """`count` folders two levels below `folder`, `fanout` to a parent, for the spread writer."""
    for i in range(count):
        os.makedirs(os.path.join(folder, f"p{i // fanout}", f"d{i % fanout}"))


def write_load(mode, rate, folder):
    """Makes `rate` changes a second under `folder`, in ticks of 1 ms, until signalled."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    started = time.monotonic()
    made = 0
    serial = 0
    spread = []
    while not stop:
        due = int((time.monotonic() - started) * rate)
        while made < due and not stop:
            if mode == "files":
                os.close(os.open(os.path.join(folder, f"w{serial}"), os.O_CREAT | os.O_WRONLY, 0o644))
                made += 1
                if serial >= 100:
                    os.unlink(os.path.join(folder, f"w{serial - 100}"))
                    made += 1
            elif mode == "spread":
                if not spread:
                    spread = [os.path.join(folder, p, d) for p in sorted(os.listdir(folder))
                              for d in sorted(os.listdir(os.path.join(folder, p)))]
                os.close(os.open(os.path.join(spread[serial % len(spread)], f"w{serial}"),
                                 os.O_CREAT | os.O_WRONLY, 0o644))
                made += 1
            else:
                new = os.path.join(folder, f"n{serial}")
                os.mkdir(new)
                for i in range(3):
                    os.close(os.open(os.path.join(new, f"f{i}"), os.O_CREAT | os.O_WRONLY, 0o644))
                made += 4
            serial += 1
        time.sleep(0.001)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    writer = commands.add_parser("writer", help="make changes at a steady rate until signalled")
    writer.add_argument("--mode", choices=("files", "folders", "spread"), required=True)
    writer.add_argument("--rate", type=float, required=True, help="changes per second")
    writer.add_argument("--dir", required=True, help="the folder written into")
    writer.add_argument("--core", type=int, help="the CPU to run on")
    args = parser.parse_args()
    if args.core is not None:
        os.sched_setaffinity(0, {args.core})
    if args.rate <= 0:
        parser.error("--rate must be positive")
    write_load(args.mode, args.rate, args.dir)


if __name__ == "__main__":
    main()
