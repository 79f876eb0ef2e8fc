#!/usr/bin/env python3
"""End-to-end benchmark: the daemon with a `mirvanectl watch` client against
`inotifywait -m -r` on the same workload, in the same run.

For each watcher: records delivered against changes made (loss), time from the
start of the workload to the last record, CPU seconds of the watcher's processes,
and latency from a change to its printed line (p50, p99, on a paced workload).
Then a slow consumer: the client stopped with SIGSTOP while files are created,
resumed with SIGCONT.

Two yardsticks run beside them: "floor" and "floor with a cache", the least a
whole-file-system fanotify watcher does (bench/fanotify_floor.cpp), without and
with a cache of directory paths. --rounds N runs every contender N times,
alternated, and reports the medians.

--idle-clients N runs N more clients of the daemon beside the measured one, each
pulling its empty queue (watching a folder where nothing happens), as other users'
idle sync applications would. --baseline-build DIR runs the daemon and client of
another build too, in the same run, so that two versions are compared on the same
machine at the same time.

Run as root (the daemon's real event device needs it):
    bench/end_to_end.py --build build --count 100000
    bench/end_to_end.py --build build --baseline-build ../old/build --idle-clients 4 --count 20000
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


def context_switches(pid):
    """Voluntary and involuntary switches of all of a process's threads."""
    return sum(switches for _, switches in thread_costs([pid], ["process"]).values())


def thread_costs(pids, labels):
    """CPU seconds and context switches of each thread, summed by label and thread name."""
    costs = {}
    for pid, label in zip(pids, labels):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    stat = f.read()
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    status = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat.rsplit(")", 1)[1].split()
            cpu = (int(fields[11]) + int(fields[12])) / TICKS
            switches = sum(int(line.split()[1]) for line in status.splitlines()
                           if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            key = f"{label}: {name}"
            before = costs.get(key, (0.0, 0))
            costs[key] = (before[0] + cpu, before[1] + switches)
    return costs


def thread_split(before, after, records):
    """Per record: CPU microseconds and switches of each thread between two thread_costs."""
    return {key: ((cpu - before.get(key, (0.0, 0))[0]) / records * 1e6,
                  (switches - before.get(key, (0.0, 0))[1]) / records)
            for key, (cpu, switches) in after.items()} if records else {}


class LineReader:
    """Reads a process's output lines on a thread, stamping each on arrival."""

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


def parse_daemon(line):
    # {"action":1,"path":"...","destPath":""} -> keys the workload can match
    import json
    try:
        record = json.loads(line)
    except ValueError:
        return []
    action, path, dest = record.get("action"), record.get("path"), record.get("destPath")
    if action == 1:
        return [("create", path)]
    if action == 3:
        return [("modify", path)]
    if action == 4:
        return [("rename", path), ("renamed", dest)]
    if action == 2:
        return [("delete", path)]
    return []


def parse_inotify(line):
    # --format '%e|%w%f'
    events, _, path = line.partition("|")
    keys = []
    for event in events.split(","):
        kind = {"CREATE": "create", "MODIFY": "modify", "MOVED_FROM": "rename",
                "MOVED_TO": "renamed", "DELETE": "delete"}.get(event)
        if kind:
            keys.append((kind, path))
    return keys


def workload(folder, count, pace_ns=0, prefix="f"):
    """Creates, modifies, renames and removes `count` files; returns {key: time}."""
    stamps = {}
    names = [os.path.join(folder, f"{prefix}{i:06d}.txt") for i in range(count)]

    def pace(started):
        # Sleeps rather than spins: a spinning main thread holds the interpreter
        # lock, and the reader thread could then stamp a line only at the next
        # system call here or at the interpreter's switch interval (5 ms), which
        # measures this script, not the watcher.
        if pace_ns:
            left = pace_ns - (time.monotonic_ns() - started)
            if left > 0:
                time.sleep(left / 1e9)

    for name in names:
        t = time.monotonic_ns()
        os.close(os.open(name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        stamps[("create", name)] = t
        pace(t)
    for name in names:
        t = time.monotonic_ns()
        fd = os.open(name, os.O_WRONLY | os.O_APPEND)
        os.write(fd, b"x")
        os.close(fd)
        stamps[("modify", name)] = t
        pace(t)
    for name in names:
        t = time.monotonic_ns()
        os.rename(name, name + ".moved")
        stamps[("rename", name)] = t
        stamps[("renamed", name + ".moved")] = t
        pace(t)
    for name in names:
        t = time.monotonic_ns()
        os.unlink(name + ".moved")
        stamps[("delete", name + ".moved")] = t
        pace(t)
    return stamps


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


class Watcher:
    def __init__(self, name, folder, build, root, idle_clients=0):
        self.name = name
        env = dict(os.environ, MIRVANE_ROOT=root)
        self.daemon = None
        self.idle = []
        self.idle_folder = None
        if name.startswith("mirvaned"):
            self.log = open(os.path.join(root, "mirvaned.log"), "w")
            self.daemon = subprocess.Popen([os.path.join(build, "mac/mirvaned/mirvaned")], env=env,
                                           stdout=self.log, stderr=self.log, start_new_session=True)
            deadline = time.time() + 10
            while time.time() < deadline:
                with open(os.path.join(root, "mirvaned.log")) as f:
                    if "Starting daemon" in f.read():
                        break
                time.sleep(0.05)
            self.parse = parse_daemon
            command = [os.path.join(build, "tools/mirvanectl/mirvanectl"), "watch", folder]
            # Idle clients first, so that their pulls are waiting when the measured
            # client registers and pulls.
            if idle_clients:
                self.idle_folder = tempfile.mkdtemp(prefix="e2e-idle-", dir=os.path.dirname(folder))
                for _ in range(idle_clients):
                    self.idle.append(subprocess.Popen(command[:-1] + [self.idle_folder], env=env,
                                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                time.sleep(0.5)
        elif name.startswith("floor"):
            self.parse = parse_inotify
            command = [os.path.join(build, "bench/fanotify_floor")] + (["--cache"] if "cache" in name else []) + [folder]
        else:
            self.parse = parse_inotify
            command = ["inotifywait", "-m", "-r", "-q", "-e", "create", "-e", "modify", "-e", "move",
                       "-e", "delete", "--format", "%e|%w%f", folder]
        self.client = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = LineReader(self.client.stdout)
        time.sleep(1.0)  # registered / watches set up

    def pids(self):
        return [p.pid for p in (self.daemon, self.client) if p]

    def switches(self):
        return sum(context_switches(pid) for pid in self.pids())

    def threads(self):
        pids = self.pids()
        return thread_costs(pids, ["daemon", "client"] if len(pids) == 2 else ["watcher"])

    def cpu(self):
        return sum(cpu_seconds(pid) for pid in self.pids())

    def matched(self, stamps, settle_s=3.0, timeout_s=120.0):
        """Waits until every change is seen or nothing new arrives for settle_s."""
        deadline = time.time() + timeout_s
        seen_count, last_change = -1, time.time()
        while time.time() < deadline:
            lines = self.reader.snapshot()
            if len(lines) != seen_count:
                seen_count, last_change = len(lines), time.time()
                first = {}
                for t, line in lines:
                    for key in self.parse(line):
                        # A line that arrived before the change was made reports an
                        # earlier one on the same path (the daemon reports the close
                        # after a file's creation as a change, say).
                        if key in stamps and key not in first and t >= stamps[key]:
                            first[key] = t
                if len(first) == len(stamps):
                    return first
            elif time.time() - last_change > settle_s:
                break
            time.sleep(0.2)
        return first

    def stop(self):
        for process in [self.client] + self.idle:
            process.send_signal(signal.SIGINT)
        for process in [self.client] + self.idle:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        if self.idle_folder:
            shutil.rmtree(self.idle_folder, ignore_errors=True)
        if self.daemon:
            try:
                self.daemon.wait(10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
            self.log.close()


def run_one(name, build, args, root, base):
    folder = tempfile.mkdtemp(prefix=f"e2e-{name.split()[0]}-", dir=base)
    watcher = Watcher(name, folder, build, root, args.idle_clients if name.startswith("mirvaned") else 0)
    result = {}
    try:
        # Throughput and loss on a burst.
        cpu_before = watcher.cpu()
        switches_before = watcher.switches()
        client_before = cpu_seconds(watcher.client.pid)
        threads_before = watcher.threads()
        start = time.monotonic_ns()
        stamps = workload(folder, args.count)
        first = watcher.matched(stamps)
        cpu = watcher.cpu() - cpu_before
        switches = watcher.switches() - switches_before
        result["threads"] = thread_split(threads_before, watcher.threads(), len(first))
        result["cpu_s_client"] = cpu_seconds(watcher.client.pid) - client_before
        delivered = len(first)
        result["changes"] = len(stamps)
        result["delivered"] = delivered
        result["lost"] = len(stamps) - delivered
        result["last_s"] = (max(first.values()) - start) / 1e9 if first else float("nan")
        result["cpu_s"] = cpu
        result["cpu_us_per_record"] = cpu / delivered * 1e6 if delivered else float("nan")
        result["switches_per_record"] = switches / delivered if delivered else float("nan")
        # Latency on a paced workload, where queueing does not dominate.
        before = len(watcher.reader.snapshot())
        cpu_before = watcher.cpu()
        threads_before = watcher.threads()
        stamps = workload(folder, args.latency_count, pace_ns=500_000, prefix="paced")
        first = watcher.matched(stamps)
        result["threads_paced"] = thread_split(threads_before, watcher.threads(), len(first))
        result["cpu_us_per_record_paced"] = (watcher.cpu() - cpu_before) / len(first) * 1e6 if first else float("nan")
        latencies = [(first[k] - stamps[k]) / 1e6 for k in first]
        result["p50_ms"] = percentile(latencies, 50)
        result["p99_ms"] = percentile(latencies, 99)
        # Slow consumer: the client is stopped while files are created.
        watcher.client.send_signal(signal.SIGSTOP)
        stamps = {}
        names = [os.path.join(folder, f"slow{i:06d}") for i in range(args.slow_count)]
        for path in names:
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
            stamps[("create", path)] = 0
        time.sleep(2)
        watcher.client.send_signal(signal.SIGCONT)
        first = watcher.matched(stamps, settle_s=5.0)
        result["slow_delivered"] = len(first)
        result["slow_changes"] = len(stamps)
        for path in names:
            os.unlink(path)
    finally:
        watcher.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--count", type=int, default=100000, help="files in the burst (each: 4 changes)")
    parser.add_argument("--latency-count", type=int, default=1000, help="files in the paced latency run")
    parser.add_argument("--slow-count", type=int, default=30000, help="files created while the client is stopped")
    parser.add_argument("--base", default="/var/tmp", help="where the watched folders are made")
    parser.add_argument("--baseline-build", help="another build whose daemon and client are measured too")
    parser.add_argument("--rounds", type=int, default=1, help="runs of every contender, alternated (default 1)")
    parser.add_argument("--no-floor", action="store_true", help="leave out the two floor contenders")
    parser.add_argument("--idle-clients", type=int, default=0,
                        help="more clients of the daemon, each pulling its empty queue (default 0)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("end_to_end.py: run as root (the daemon's event device needs it)")
    root = tempfile.mkdtemp(prefix="e2e-root-")
    for sub in ("var/run", "etc/mirvane", "tmp"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    results = {}
    runs = [("mirvaned", args.build)]
    if args.baseline_build:
        runs.insert(0, ("mirvaned (base)", args.baseline_build))
    runs.append(("inotifywait", None))
    if not args.no_floor:
        runs += [("floor", args.build), ("floor with a cache", args.build)]
    rounds = {name: [] for name, _ in runs}
    try:
        for _ in range(args.rounds):
            for name, build in runs:
                rounds[name].append(run_one(name, build, args, root, args.base))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for name, each in rounds.items():
        results[name] = {key: (percentile([r[key] for r in each], 50) if isinstance(each[0][key], float)
                               else sorted(r[key] for r in each)[len(each) // 2])
                         for key in each[0] if not key.startswith("threads")}
        for phase in ("threads", "threads_paced"):
            threads = sorted({t for r in each for t in r[phase]})
            results[name][phase] = {t: tuple(percentile([r[phase].get(t, (0.0, 0.0))[i] for r in each], 50)
                                             for i in (0, 1)) for t in threads}
    keys = ["changes", "delivered", "lost", "last_s", "cpu_s", "cpu_s_client", "cpu_us_per_record", "p50_ms", "p99_ms",
            "slow_changes", "slow_delivered"]
    keys += ["switches_per_record", "cpu_us_per_record_paced"]
    width = max(16, max(len(n) for n in results) + 2)
    print(f"{'':20}" + "".join(f"{n:>{width}}" for n in results))
    for key in keys:
        row = f"{key:20}"
        for name in results:
            value = results[name][key]
            row += f"{value:>{width}.3f}" if isinstance(value, float) else f"{value:>{width}}"
        print(row)
    # Where each contender's CPU goes, by thread (medians over the rounds).
    print()
    print(f"{'per record, by thread':36}{'CPU µs burst':>14}{'switches':>10}{'CPU µs paced':>14}{'switches':>10}")
    for name in results:
        burst, paced = results[name]["threads"], results[name]["threads_paced"]
        for thread in sorted(set(burst) | set(paced)):
            b, p = burst.get(thread, (0.0, 0.0)), paced.get(thread, (0.0, 0.0))
            print(f"{(name + ' ' + thread)[:36]:36}{b[0]:>14.2f}{b[1]:>10.3f}{p[0]:>14.2f}{p[1]:>10.3f}")


if __name__ == "__main__":
    main()
