#!/usr/bin/env python3
"""End-to-end benchmark: the daemon with a `mirvanectl watch` client against
`inotifywait -m -r` and two yardsticks, "floor" and "floor with a cache" (the least a
whole-file-system fanotify watcher does, bench/fanotify_floor.cpp, without and with a
cache of directory paths), on the same workloads, in the same run.

Every contender runs where no other process's file activity reaches it: in a private
mount namespace, chrooted into a lab whose only file systems are a tmpfs holding the
programs and an ext4 image on a loop device (benchlib.Lab), pinned to cores of its own
(--cpus), with this script on another (--harness-cpu) and any load generator on a
third (--writer-cpu). The contenders run one after another, alternated, --rounds times
(default 3), and the medians are reported. CPU is the scheduler's time of every thread
(schedstat), switches are voluntary and involuntary context switches; both are also
split by thread.

Cases (--case, repeatable; default all):
  paced      one change every 500 us (--latency-count files, 4 changes each): CPU and
             switches per change, latency p50 / p99 from the change to its line
  alone      one change every 100 ms (--alone-count files): latency p50 / p99
  elsewhere  the paced workload while a writer makes files elsewhere on the same file
             system, each in another folder that the watcher has not seen yet (made
             before it started), at --elsewhere-rate changes/s: p50 / p99
  burst      --count files, 4 changes each, as fast as they can be made: CPU per change,
             changes lost; then the client stopped (SIGSTOP) while --slow-count files are
             created and resumed: how many of them it gets
  busy       all contenders at once, watching a folder where nothing changes, while a
             writer makes and removes files elsewhere on the same file system at each of
             --busy-rates changes/s for --busy-seconds: CPU per second and wake-ups per
             second of each, by thread
  clients    the paced workload with 1 client and with --clients clients of the same
             folder: the measured client's p50 / p99, and where the CPU goes

--idle-clients N runs N more clients of the daemon beside the measured one, each
pulling its empty queue (watching a folder where nothing happens), as other users'
idle sync applications would. --baseline-build DIR runs the daemon and client of
another build too, in the same run, so that two versions are compared on the same
machine at the same time. --json FILE writes the medians for a report.

Run as root (the daemon's real event device needs it):
    bench/end_to_end.py --build build
    bench/end_to_end.py --case paced --case alone --rounds 5
    bench/end_to_end.py --build build --baseline-build ../old/build --case burst --count 20000
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

CASES = ("paced", "alone", "elsewhere", "burst", "busy", "clients")

# What went wrong in a run without ending it (a daemon that crashed, say): printed
# at the end, and the run's exit status is then 1.
FAILURES = []


def parse_daemon(line):
    # {"action":1,"path":"...","destPath":""} -> keys the workload can match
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


def workload(lab, folder, count, pace_ns=0, prefix="f"):
    """Creates, modifies, renames and removes `count` files in `folder` (a path inside
    the lab); returns {(kind, path inside the lab): time of the change}."""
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

    out = lab.outside
    for name in names:
        t = time.monotonic_ns()
        os.close(os.open(out(name), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        stamps[("create", name)] = t
        pace(t)
    for name in names:
        t = time.monotonic_ns()
        fd = os.open(out(name), os.O_WRONLY | os.O_APPEND)
        os.write(fd, b"x")
        os.close(fd)
        stamps[("modify", name)] = t
        pace(t)
    for name in names:
        t = time.monotonic_ns()
        os.rename(out(name), out(name + ".moved"))
        stamps[("rename", name)] = t
        stamps[("renamed", name + ".moved")] = t
        pace(t)
    for name in names:
        t = time.monotonic_ns()
        os.unlink(out(name + ".moved"))
        stamps[("delete", name + ".moved")] = t
        pace(t)
    return stamps


class Watcher:
    """One contender, started in the lab, watching `folder` (a path inside it)."""

    def __init__(self, lab, name, folder, cpus, logs, idle_clients=0, same_clients=0, others_cpus=None):
        self.name = name
        self.lab = lab
        self.daemon = None
        self.client = None
        self.log = None
        self.others = []
        try:
            self._start(lab, name, folder, cpus, logs, idle_clients, same_clients, others_cpus)
        except BaseException:
            self.stop()  # nothing it started outlives a start that failed
            raise

    def _start(self, lab, name, folder, cpus, logs, idle_clients, same_clients, others_cpus):
        env = {"PATH": "/bin", "HOME": "/root", "MIRVANE_ROOT": "/mroot", "LANG": "C.UTF-8"}
        if name.startswith("mirvaned"):
            suffix = "-base" if "base" in name else ""
            self.log_path = os.path.join(logs, f"mirvaned{suffix}.log")
            self.log = open(self.log_path, "w")
            self.daemon = subprocess.Popen(lab.command([f"/bin/mirvaned{suffix}"], cpus), env=env,
                                           stdout=self.log, stderr=self.log, start_new_session=True)
            benchlib.must(lambda: "Starting daemon" in benchlib.read(self.log_path), 20, "the daemon's start")
            self.parse = parse_daemon
            command = [f"/bin/mirvanectl{suffix}", "watch", folder]
            # Other clients first, so that their pulls are waiting when the measured
            # client registers and pulls.
            if idle_clients:
                idle_folder = os.path.join(os.path.dirname(folder), "idle-clients")
                os.makedirs(lab.outside(idle_folder), exist_ok=True)
                for _ in range(idle_clients):
                    self.others.append(subprocess.Popen(lab.command(command[:-1] + [idle_folder], others_cpus or cpus),
                                                        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            for _ in range(same_clients):
                self.others.append(subprocess.Popen(lab.command(command, others_cpus or cpus), env=env,
                                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            registered = len(self.others)
            benchlib.must(lambda: benchlib.read(self.log_path).count("Client registered") >= registered, 60,
                          "the other clients' registration")
        elif name.startswith("floor"):
            self.parse = parse_inotify
            command = ["/bin/fanotify_floor"] + (["--cache"] if "cache" in name else []) + [folder]
        else:
            self.parse = parse_inotify
            command = ["/bin/inotifywait", "-m", "-r", "-q", "-e", "create", "-e", "modify", "-e", "move",
                       "-e", "delete", "--format", "%e|%w%f", folder]
        self.client = subprocess.Popen(lab.command(command, cpus), env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
        self.reader = benchlib.LineReader(self.client.stdout)
        # Ready once a change in the folder comes out: a new file every 0.2 s until
        # one does (the watcher may not be watching yet when the first is made).
        probes = set()

        def ready():
            probe = os.path.join(folder, f"ready-{time.monotonic_ns()}")
            with open(lab.outside(probe), "w"):
                probes.add(("create", probe))
            return any(key in probes for _, line in self.reader.snapshot() for key in self.parse(line))

        benchlib.must(ready, 30, f"{name}'s first record", step=0.2)

    def processes(self):
        """(label, pid) of what this contender runs: the daemon (its real pid: the
        one started is chroot's, which execs it), the client, the other clients."""
        found = []
        if self.daemon:
            found.append(("daemon", self.daemon.pid))
        found.append(("client" if self.daemon else "watcher", self.client.pid))
        found += [("other clients", p.pid) for p in self.others]
        return found

    def costs(self):
        return benchlib.thread_costs(self.processes())

    def matched(self, stamps, settle_s=3.0, timeout_s=180.0):
        """Waits until every change is seen or nothing new arrives for settle_s;
        returns {key: time its line arrived}."""
        deadline = time.monotonic() + timeout_s
        done, last_change = 0, time.monotonic()
        first = {}
        while time.monotonic() < deadline:
            lines = self.reader.snapshot()
            if len(lines) != done:
                last_change = time.monotonic()
                for t, line in lines[done:]:
                    for key in self.parse(line):
                        # A line that arrived before the change was made reports an
                        # earlier one on the same path (the daemon reports the close
                        # after a file's creation as a change, say).
                        if key in stamps and key not in first and t >= stamps[key]:
                            first[key] = t
                done = len(lines)
                if len(first) == len(stamps):
                    return first
            elif time.monotonic() - last_change > settle_s:
                break
            time.sleep(0.05)
        return first

    def stop(self):
        processes = [p for p in [self.client] + self.others if p is not None]
        for process in processes:
            process.send_signal(signal.SIGINT)
        for process in processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self.daemon:
            # Left without clients, the daemon stops by itself, with status 0.
            try:
                status = self.daemon.wait(15)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
                status = "none: it did not stop by itself within 15 s"
            if status != 0:
                tail = "".join(benchlib.read(self.log_path).splitlines(True)[-20:])
                FAILURES.append(f"{self.name}: the daemon's exit status {status}; the end of its log:\n{tail}")
        if self.log:
            self.log.close()


def measured(watcher, stamps_of):
    """Runs stamps_of() (which makes the changes) and returns what it cost watcher."""
    before = watcher.costs()
    stamps = stamps_of()
    first = watcher.matched(stamps)
    spent = benchlib.cost_difference(before, watcher.costs())
    cpu_ns, switches = benchlib.totals(spent)
    # A rename is one change with two keys (its source and its destination): the
    # costs are per change made, counted by the keys other than destinations.
    changes = sum(1 for k in stamps if k[0] != "renamed")
    n = sum(1 for k in first if k[0] != "renamed")
    latencies = [(first[k] - stamps[k]) / 1e6 for k in first]
    return {
        "changes": changes,
        "lost": changes - n,
        "cpu_us": cpu_ns / 1e3 / n if n else float("nan"),
        "switches": switches / n if n else float("nan"),
        "p50_ms": benchlib.percentile(latencies, 50),
        "p99_ms": benchlib.percentile(latencies, 99),
        "last_s": (max(first.values()) - min(stamps.values())) / 1e9 if first else float("nan"),
        "threads": {k: (v[0] / 1e3 / n, (v[1] + v[2]) / n) for k, v in spent.items()} if n else {},
    }


def case_paced(lab, watcher, folder, args, prefix="paced"):
    return measured(watcher, lambda: workload(lab, folder, args.latency_count, pace_ns=500_000, prefix=prefix))


def case_alone(lab, watcher, folder, args):
    return measured(watcher, lambda: workload(lab, folder, args.alone_count, pace_ns=100_000_000, prefix="alone"))


def case_elsewhere(lab, watcher, folder, args):
    # Into folders made before the watcher started (run_alternated), each new to it.
    writer = benchlib.Writer("spread", args.elsewhere_rate, lab.outside("/data/elsewhere"), args.writer_cpu)
    try:
        time.sleep(1.0)
        return case_paced(lab, watcher, folder, args, prefix="beside")
    finally:
        writer.stop()


def case_burst(lab, watcher, folder, args):
    result = measured(watcher, lambda: workload(lab, folder, args.count))
    # Slow consumer: the client is stopped while files are created.
    watcher.client.send_signal(signal.SIGSTOP)
    stamps = {}
    names = [os.path.join(folder, f"slow{i:06d}") for i in range(args.slow_count)]
    for path in names:
        os.close(os.open(lab.outside(path), os.O_CREAT | os.O_WRONLY, 0o644))
        stamps[("create", path)] = 0
    time.sleep(2)
    watcher.client.send_signal(signal.SIGCONT)
    result["slow_changes"] = len(stamps)
    result["slow_delivered"] = len(watcher.matched(stamps, settle_s=5.0))
    for path in names:
        os.unlink(lab.outside(path))
    return result


ALTERNATED = {"paced": case_paced, "alone": case_alone, "burst": case_burst, "elsewhere": case_elsewhere}


def contender_names(args):
    names = ["inotifywait"] + ([] if args.no_floor else ["floor", "floor with a cache"]) + ["mirvaned"]
    if args.baseline_build:
        names.append("mirvaned (base)")
    return names


def run_alternated(lab, args, logs):
    """{case: {contender: medians}} of the cases whose contenders run one at a time."""
    cases = [c for c in ("paced", "alone", "burst", "elsewhere") if c in args.case]
    if not cases:
        return {}
    names = contender_names(args)
    rounds = {case: {name: [] for name in names} for case in cases}
    cpus = benchlib.cores(args.cpus)[:2]
    for round_ in range(args.rounds):
        for name in names:
            folder = f"/data/watched-{round_}-{name.split()[0]}"
            os.makedirs(lab.outside(folder))
            if "elsewhere" in cases:
                # Enough for the writer's whole run, each folder written once.
                benchlib.make_spread(lab.outside("/data/elsewhere"), int(args.elsewhere_rate * 8))
            watcher = Watcher(lab, name, folder, cpus, logs,
                              idle_clients=args.idle_clients if name.startswith("mirvaned") else 0)
            try:
                for case in cases:
                    rounds[case][name].append(ALTERNATED[case](lab, watcher, folder, args))
                    print(f"  round {round_ + 1} {name}: {case} done (load {benchlib.load_average()})",
                          file=sys.stderr)
            finally:
                watcher.stop()
                shutil.rmtree(lab.outside(folder), ignore_errors=True)
                shutil.rmtree(lab.outside("/data/elsewhere"), ignore_errors=True)
    return {case: {name: benchlib.median_of_rounds(each) for name, each in by_name.items()}
            for case, by_name in rounds.items()}


def run_busy(lab, args, logs):
    """All contenders at once, each on its own cores, while a writer works elsewhere."""
    names = [n for n in contender_names(args) if "base" not in n]
    cpus = benchlib.cores(args.cpus)
    placement = {"mirvaned": cpus[0:2], "floor with a cache": cpus[2:3], "floor": cpus[3:4] or cpus[2:3],
                 "inotifywait": cpus[3:4] or cpus[2:3]}
    results = {}
    for rate in args.busy_rates:
        rounds = {name: [] for name in names}
        for round_ in range(args.rounds):
            folder = f"/data/quiet-{rate}-{round_}"
            os.makedirs(lab.outside(folder))
            watchers = []
            try:
                for name in names:
                    watchers.append(Watcher(lab, name, folder, placement[name], logs))
                writer = benchlib.Writer("files", rate, lab.outside("/data/busy"), args.writer_cpu)
                try:
                    time.sleep(1.0)
                    before = [w.costs() for w in watchers]
                    started = time.monotonic()
                    time.sleep(args.busy_seconds)
                    after = [w.costs() for w in watchers]
                    elapsed = time.monotonic() - started
                finally:
                    writer.stop()
                for watcher, was, now in zip(watchers, before, after):
                    spent = benchlib.cost_difference(was, now)
                    cpu_ns, _ = benchlib.totals(spent)
                    rounds[watcher.name].append({
                        "cpu_ms_per_s": cpu_ns / 1e6 / elapsed,
                        "wakeups_per_s": sum(v[1] for v in spent.values()) / elapsed,
                        "cpu_us_per_change": cpu_ns / 1e3 / (rate * elapsed),
                        "threads": {k: (v[0] / 1e6 / elapsed, v[1] / elapsed) for k, v in spent.items()},
                    })
                print(f"  busy {rate}/s round {round_ + 1} done (load {benchlib.load_average()})", file=sys.stderr)
            finally:
                for watcher in watchers:
                    watcher.stop()
                shutil.rmtree(lab.outside(folder), ignore_errors=True)
                shutil.rmtree(lab.outside("/data/busy"), ignore_errors=True)
        results[str(rate)] = {name: benchlib.median_of_rounds(each) for name, each in rounds.items()}
    return results


def run_clients(lab, args, logs):
    """The paced workload seen by one client of the daemon, alone and beside others of the same folder."""
    variants = {"1 client": 0, f"{args.clients} clients": args.clients - 1}
    rounds = {name: [] for name in variants}
    cpus = benchlib.cores(args.cpus)
    for round_ in range(args.rounds):
        for name, others in variants.items():
            folder = f"/data/shared-{round_}-{others}"
            os.makedirs(lab.outside(folder))
            # The other clients on cores beside the daemon's and the measured client's,
            # as other users' programs would be, rather than queued behind them.
            watcher = Watcher(lab, "mirvaned", folder, cpus[:2], logs, same_clients=others,
                              others_cpus=cpus[2:] or None)
            try:
                rounds[name].append(case_paced(lab, watcher, folder, args))
            finally:
                watcher.stop()
                shutil.rmtree(lab.outside(folder), ignore_errors=True)
        print(f"  clients round {round_ + 1} done (load {benchlib.load_average()})", file=sys.stderr)
    return {name: benchlib.median_of_rounds(each) for name, each in rounds.items()}


def fmt(value, digits=3):
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    return str(value)


def print_table(title, by_name, keys):
    print(f"\n## {title}")
    names = list(by_name)
    width = max(14, max(len(n) for n in names) + 2)
    print(f"{'':22}" + "".join(f"{n:>{width}}" for n in names))
    for key in keys:
        print(f"{key:22}" + "".join(f"{fmt(by_name[n].get(key, '')):>{width}}" for n in names))
    threads = [(n, t, v) for n in names for t, v in sorted(by_name[n].get("threads", {}).items())]
    if threads:
        print(f"  {'by thread':54}{'CPU':>10}{'switches':>10}")
        for n, t, v in threads:
            print(f"  {(n + ' / ' + t)[:54]:54}{v[0]:>10.2f}{v[1]:>10.3f}")


def markdown_report(paths):
    """The figures of one or more --json files as a markdown table: one column per
    contender, the daemon's figures of each file side by side (before / after)."""
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append(json.load(f))
    yardsticks = ["inotifywait", "floor", "floor with a cache"]
    daemon = "daemon + `mirvanectl watch`" + (" (" + " → ".join(["before", "after"][:len(runs)]) + ")"
                                              if len(runs) > 1 else "")
    lines = [f"| per change | {' | '.join(yardsticks)} | {daemon} |", "|---" * 5 + "|"]

    def cell(run, case, name, key, scale=1.0, unit="", relative=True, digits=2):
        value = run.get(case, {}).get(name, {}).get(key)
        base = run.get(case, {}).get("inotifywait", {}).get(key)
        if value is None:
            return ""
        if relative and name != "inotifywait" and base:
            return f"{value / base:.2f}×"
        return f"{value * scale:.{digits}f}{unit}"

    def row(title, case, key, scale=1.0, unit="", relative=True, digits=2, pair=None):
        cells = []
        for name in yardsticks + ["mirvaned"]:
            each = []
            for run in runs if name == "mirvaned" else runs[-1:]:
                text = cell(run, case, name, key, scale, unit, relative, digits)
                if pair:
                    text += " / " + cell(run, case, name, pair, scale, unit, relative, digits)
                if name == "mirvaned" and relative:
                    text += f" ({cell(run, case, name, key, scale, unit, False, digits)}"
                    text += f" / {cell(run, case, name, pair, scale, unit, False, digits)})" if pair else ")"
                each.append(text)
            cells.append(" → ".join(each))
        lines.append(f"| {title} | " + " | ".join(cells) + " |")

    row("paced (one change every 500 µs) CPU", "paced", "cpu_us", unit=" µs", digits=1)
    row("paced switches", "paced", "switches", relative=False)
    row("paced p50 / p99", "paced", "p50_ms", unit=" ms", digits=3, pair="p99_ms")
    row("alone (one change every 100 ms) p50 / p99", "alone", "p50_ms", unit=" ms", digits=3, pair="p99_ms")
    row("paced, beside a writer into folders new to the watcher: p50 / p99", "elsewhere", "p50_ms", unit=" ms",
        relative=False, digits=3, pair="p99_ms")
    row("burst (100,000 × 4) CPU", "burst", "cpu_us", unit=" µs", digits=2)
    row("burst: lost / stopped client got", "burst", "lost", relative=False, digits=0, pair="slow_delivered")
    for rate in runs[-1].get("busy", {}):
        lines.append(f"| busy machine, {int(rate):,} changes/s elsewhere: CPU ms/s / wake-ups/s | " + " | ".join(
            " → ".join(f"{r['busy'][rate][n]['cpu_ms_per_s']:.1f} / {r['busy'][rate][n]['wakeups_per_s']:.0f}"
                       for r in (runs if n == "mirvaned" else runs[-1:]) if rate in r.get("busy", {}))
            for n in yardsticks + ["mirvaned"]) + " |")
    if "clients" in runs[-1]:
        names = list(runs[-1]["clients"])
        lines.append(f"| clients of one folder, paced: p50 ({' / '.join(names)}) | | | | " + " → ".join(
            " / ".join(f"{r['clients'][n]['p50_ms']:.3f}" for n in names) for r in runs if "clients" in r) + " ms |")
    loads = "; ".join(f"{r.get('load_before')} to {r.get('load_after')}" for r in runs)
    lines.append("")
    lines.append(f"Load average (1, 5, 15 min) at the start and end of each run: {loads}.")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--case", action="append", choices=CASES, help="a case to run (repeatable; default all)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of every contender, alternated (default 3)")
    parser.add_argument("--count", type=int, default=100000, help="burst: files (each: 4 changes; default 100000)")
    parser.add_argument("--slow-count", type=int, default=30000,
                        help="burst: files created while the client is stopped (default 30000)")
    parser.add_argument("--latency-count", type=int, default=1000,
                        help="paced, elsewhere, clients: files (each: 4 changes; default 1000)")
    parser.add_argument("--alone-count", type=int, default=25, help="alone: files (each: 4 changes; default 25)")
    parser.add_argument("--elsewhere-rate", type=float, default=2000,
                        help="elsewhere: the writer's changes per second, each in a folder new to the watcher "
                        "(default 2000)")
    parser.add_argument("--busy-rates", type=lambda s: [int(x) for x in s.split(",")], default=[1000, 5000],
                        help="busy: the writer's changes per second, comma-separated (default 1000,5000)")
    parser.add_argument("--busy-seconds", type=float, default=10, help="busy: seconds measured (default 10)")
    parser.add_argument("--clients", type=int, default=100, help="clients: clients of the one folder (default 100)")
    parser.add_argument("--idle-clients", type=int, default=0,
                        help="more clients of the daemon, each pulling its empty queue (default 0)")
    parser.add_argument("--baseline-build", help="another build whose daemon and client are measured too")
    parser.add_argument("--no-floor", action="store_true", help="leave out the two floor contenders")
    parser.add_argument("--cpus", default="9-12",
                        help="cores of the contenders: the first two for one at a time, four for busy (default 9-12)")
    parser.add_argument("--harness-cpu", type=int, default=14, help="core of this script (default 14)")
    parser.add_argument("--writer-cpu", type=int, default=13, help="core of the load generator (default 13)")
    parser.add_argument("--no-pin", action="store_true", help="pin nothing (the default where the cores asked for are not all there)")
    parser.add_argument("--json", help="write the medians to this file")
    parser.add_argument("--report", nargs="+", metavar="JSON",
                        help="print the figures of --json files (before, after) as a markdown table, and stop")
    args = parser.parse_args()
    if args.report:
        print(markdown_report(args.report))
        return
    args.case = args.case or list(CASES)
    if os.geteuid() != 0:
        sys.exit("end_to_end.py: run as root (the daemon's event device needs it)")
    if args.rounds < 1 or args.count < 1 or args.latency_count < 1 or args.alone_count < 1 or args.clients < 1:
        parser.error("counts and rounds must be positive")
    benchlib.in_private_namespace()
    build = os.path.abspath(args.build)
    programs = {"mirvaned": os.path.join(build, "mac/mirvaned/mirvaned"),
                "mirvanectl": os.path.join(build, "tools/mirvanectl/mirvanectl"),
                "inotifywait": shutil.which("inotifywait") or "/usr/bin/inotifywait"}
    if not args.no_floor:
        programs["fanotify_floor"] = os.path.join(build, "bench/fanotify_floor")
    if args.baseline_build:
        base = os.path.abspath(args.baseline_build)
        programs["mirvaned-base"] = os.path.join(base, "mac/mirvaned/mirvaned")
        programs["mirvanectl-base"] = os.path.join(base, "tools/mirvanectl/mirvanectl")
    for path in programs.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"end_to_end.py: {path} is missing: build it first")
    wanted = set(benchlib.cores(args.cpus)) | {args.harness_cpu, args.writer_cpu}
    if not args.no_pin and not wanted <= os.sched_getaffinity(0):
        print(f"end_to_end.py: cores {sorted(wanted)} are not all there: nothing is pinned", file=sys.stderr)
        args.no_pin = True
    if args.no_pin:
        args.cpus, args.writer_cpu = "", None
    else:
        os.sched_setaffinity(0, {args.harness_cpu})
    inodes = 2 * (args.count + args.slow_count) + 20 * int(args.elsewhere_rate) + 100_000
    lab = benchlib.Lab(programs, inodes=inodes)
    logs = lab.top  # outside the chroot: nothing the contenders watch
    results = {"load_before": benchlib.load_average(), "cpus": os.cpu_count()}
    try:
        results.update(run_alternated(lab, args, logs))
        if "busy" in args.case:
            results["busy"] = run_busy(lab, args, logs)
        if "clients" in args.case:
            results["clients"] = run_clients(lab, args, logs)
    finally:
        lab.close()
    results["load_after"] = benchlib.load_average()
    print(f"load average before {results['load_before']}, after {results['load_after']}; medians of {args.rounds}")
    per_change = ["changes", "lost", "cpu_us", "switches", "p50_ms", "p99_ms", "last_s"]
    titles = {"paced": "paced (one change every 500 us), per change; CPU in us",
              "alone": "alone (one change every 100 ms)",
              "elsewhere": f"paced, beside a writer into folders new to the watcher ({args.elsewhere_rate:g} changes/s)",
              "burst": f"burst ({args.count} x 4), per change; CPU in us"}
    for case in ("paced", "alone", "elsewhere", "burst"):
        if case in results:
            print_table(titles[case], results[case], per_change + (["slow_changes", "slow_delivered"]
                                                                   if case == "burst" else []))
    for rate, by_name in results.get("busy", {}).items():
        print_table(f"busy: a writer elsewhere at {rate} changes/s; CPU in ms per second, wake-ups per second",
                    by_name, ["cpu_ms_per_s", "wakeups_per_s", "cpu_us_per_change"])
    if "clients" in results:
        print_table("clients of one folder, paced; CPU in us per change", results["clients"], per_change)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    for failure in FAILURES:
        print(f"end_to_end.py: {failure}", file=sys.stderr)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
