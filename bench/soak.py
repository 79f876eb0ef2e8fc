#!/usr/bin/python3
"""Soak: the whole integration, as scripts/run runs it, under churn and faults for a
given time, then an exact comparison of the mirror and the badges with the truth.

What runs: mirvaned (the real event device) under a private MIRVANE_ROOT, the sync
application mirroring a folder into a mirror, and `mirvane-finder show` on that
folder with the extension, all from the build's application bundle. The folder and
the mirror are two small ext4 file systems of the soak's own (loop devices on image
files in a tmpfs), in a private mount namespace: nothing else on the machine writes
there, and nothing of the soak is left when it ends.

The churn, at --rate operations a second: creations, appends, truncations,
overwrites, renames within and across folders, deletions, folder creations, renames
and moves of whole subtrees, removals of subtrees, symbolic links made and pointed
elsewhere, hard links, mode changes, now and then a name that is not UTF-8, and
bursts of --burst files (the two newest burst folders are kept).

The faults, one after the other, spread over the run: kill -9 of the sync
application, of the daemon and of the extension (the first two are started again at
once, as a launcher would; the extension is the host's to start again); SIGSTOP of
the sync application and of the extension; the mirror's file system full. Stops
and the full mirror last 35, 5 and 10 s in runs under 20 minutes (--short-faults,
the default there), else 60, 30 and 60 s. After each fault a probe file is written
and the time until its copy is in the mirror and the host printed SYNCED for it is
the fault's recovery time. Probes are items of the folder itself ("probe-N"), which
the host shows and asks for again whenever its extension starts; the churn leaves
them alone.

Every 10 s it samples each process (the daemon, the sync application, the host,
the extension): resident memory, open descriptors, threads and CPU, and the logs'
sizes; soak.png draws them with the faults marked.

At the end, after --quiet seconds without churn or faults, the exact comparison:
every entry of the folder against its mirror copy (name, type, content, permission
bits as the mirror keeps them, link target), every entry of the mirror that has no
original, the badge a file manager is given when it asks for every entry now (a
`mirvane-finder session`), and the badge the host printed last for each of the
folder's own items (those it shows, and asks for again whenever its extension
starts; what it printed for deeper entries is counted, not compared). An entry's
badge is to be SYNCED when its copy is exact and anything else when it is not; a
folder that holds a name that is not UTF-8 shows ERROR, and so does every folder
above it up to the synced folder. Names that are not UTF-8 are the one documented
skip: they are not mirrored and are listed apart. Each difference is printed; the
exit status is 1 when there is any, 2 when the soak could not run, else 0.

A Ctrl-C ends the churn and the faults and goes on to the comparison; a second one,
or a SIGTERM or SIGHUP, ends the run at once. Either way the programs are stopped,
the file systems unmounted and their loop devices freed.

Run as root (the real event device needs it), from a build that has the bundle:
    sudo bench/soak.py --minutes 5
    sudo bench/soak.py --minutes 30 --out build/soak-30
"""
import argparse
import errno
import hashlib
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

TICKS = os.sysconf("SC_CLK_TCK")
INNER = "MIRVANE_SOAK_IN_NAMESPACE"
SAMPLE_SECONDS = 10
ROLES = ("mirvaned", "mirvane-sync", "host", "extension")


def log(message):
    print(f"soak {time.strftime('%H:%M:%S')} {message}", flush=True)


def run_quietly(command):
    return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def is_text(name):
    """A name the daemon and the extension can carry: valid UTF-8."""
    try:
        name.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def count_in(path, text):
    try:
        with open(path, "rb") as f:
            return f.read().count(text.encode())
    except OSError:
        return 0


# ---- the processes ----------------------------------------------------------------


class Integration:
    """The daemon, the sync application and the host, started as scripts/run starts
    them. One lock serialises every start and kill; a death nobody asked for is
    noticed by watch() and the program started again, with an event saying so."""

    def __init__(self, build, work, out, events):
        self.app = os.path.join(build, "Mirvane.app")
        self.finder = os.path.join(build, "tools/mirvane-finder/mirvane-finder")
        self.appex = os.path.join(self.app, "Contents/PlugIns/Mirvane Finder Integration.appex")
        self.root = os.path.join(work, "root")
        self.folder = os.path.join(work, "source", "Sync")
        self.mirror = os.path.join(work, "mirror")
        self.out = out
        self.events = events
        self.lock = threading.RLock()
        self.daemon = self.sync = self.host = None
        self.daemon_log = os.path.join(out, "mirvaned.log")
        self.sync_log = os.path.join(out, "mirvane-sync.log")
        self.host_log = os.path.join(out, "mirvane-finder.log")
        self.badge_log = open(os.path.join(out, "badges.jsonl"), "w")
        # path -> (badge, time printed); the reader thread writes, others read under `printed`.
        self.printed = threading.Condition()
        self.last_badge = {}
        self.lines_printed = 0
        self.unexpected = []  # programs that ended when nobody asked them to
        self.stopped = False
        home = os.path.join(work, "home")
        for folder in (os.path.join(self.root, "var/run"), os.path.join(self.root, "etc/mirvane"),
                       os.path.join(self.root, "tmp"), home):
            os.makedirs(folder, exist_ok=True)
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        self.env = dict(os.environ, MIRVANE_ROOT=self.root, HOME=home,
                        XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"))
        # No desktop session: nothing of the soak reaches the machine's own.
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", INNER):
            self.env.pop(name, None)

    def _spawn(self, command, logfile, **extra):
        with open(logfile, "ab") as out:
            return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=extra.pop("stdout", out), stderr=out,
                                    env=self.env, start_new_session=True, **extra)

    @staticmethod
    def _wait_for(condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.1)
        return condition()

    def start_daemon(self):
        with self.lock:
            started = count_in(self.daemon_log, "Starting daemon with name")
            self.daemon = self._spawn([os.path.join(self.app, "Contents/MacOS/mirvaned")], self.daemon_log)
            daemon = self.daemon
        if not self._wait_for(lambda: count_in(self.daemon_log, "Starting daemon with name") > started
                              or daemon.poll() is not None, 60) or daemon.poll() is not None:
            raise RuntimeError(f"mirvaned did not start (see {self.daemon_log})")

    def start_sync(self, wait=True):
        with self.lock:
            registered = count_in(self.sync_log, "Registered with the event daemon")
            self.sync = self._spawn([os.path.join(self.app, "Contents/MacOS/mirvane-sync"), "--folder", self.folder,
                                     "--mirror", self.mirror], self.sync_log)
        if wait and not self._wait_for(lambda: count_in(self.sync_log, "Registered with the event daemon") > registered,
                                       60):
            self.events.note("mirvane-sync did not register within 60 s")

    def start_host(self):
        with self.lock:
            self.host = self._spawn([self.finder, "show", self.appex, self.folder], self.host_log,
                                    stdout=subprocess.PIPE)
            threading.Thread(target=self._read_badges, args=(self.host,), daemon=True).start()

    def _read_badges(self, host):
        for line in host.stdout:
            with self.printed:
                if not self.badge_log.closed:
                    self.badge_log.write(line.decode("utf-8", "replace"))
            try:
                printed = json.loads(line)
            except ValueError:
                continue
            with self.printed:
                self.last_badge[printed.get("path")] = (printed.get("badge"), time.monotonic())
                self.lines_printed += 1
                self.printed.notify_all()

    def extension_pid(self):
        """The host's child: the extension it runs now, if any."""
        host = self.host
        if host is None or host.poll() is not None:
            return None
        try:
            for task in os.listdir(f"/proc/{host.pid}/task"):
                with open(f"/proc/{host.pid}/task/{task}/children") as f:
                    children = f.read().split()
                if children:
                    return int(children[-1])
        except OSError:
            pass
        return None

    def pids(self):
        with self.lock:
            found = {"mirvaned": self.daemon, "mirvane-sync": self.sync, "host": self.host}
            pids = {role: p.pid for role, p in found.items() if p is not None and p.poll() is None}
        extension = self.extension_pid()
        if extension:
            pids["extension"] = extension
        return pids

    def kill(self, role, sig):
        """Sends `sig` to the program; for SIGKILL waits for its end. The pid, or None."""
        with self.lock:
            if role == "extension":
                pid = self.extension_pid()
                if pid:
                    os.kill(pid, sig)
                return pid
            process = {"mirvaned": self.daemon, "mirvane-sync": self.sync, "host": self.host}[role]
            if process is None or process.poll() is not None:
                return None
            process.send_signal(sig)
            if sig == signal.SIGKILL:
                process.wait()
            return process.pid

    def watch(self):
        """Starts again whatever ended without being asked to: a launcher's job."""
        with self.lock:
            if self.stopped:
                return
            for role, process, start in (("mirvaned", self.daemon, self.start_daemon),
                                         ("mirvane-sync", self.sync, lambda: self.start_sync(wait=False)),
                                         ("host", self.host, self.start_host)):
                if process is not None and process.poll() is not None:
                    status = process.returncode
                    self.unexpected.append((role, status))
                    self.events.add(f"{role} ended ({status})", 0)
                    start()

    def stop(self):
        """As Ctrl-C on scripts/run: the host, the sync application, then the daemon by itself."""
        statuses = {}
        with self.lock:
            if self.stopped:
                return statuses
            self.stopped = True
            # A program stopped by a fault that an interruption cut short must run to stop.
            self.resume_all()
            for role, process, sig in (("host", self.host, signal.SIGINT), ("mirvane-sync", self.sync, signal.SIGTERM)):
                if process is None:
                    continue
                if process.poll() is None:
                    process.send_signal(sig)
                try:
                    statuses[role] = process.wait(30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    statuses[role] = f"still running 30 s after {signal.Signals(sig).name}"
                    process.wait()
            if self.daemon is not None:
                try:
                    statuses["mirvaned"] = self.daemon.wait(20)
                except subprocess.TimeoutExpired:
                    self.daemon.terminate()
                    statuses["mirvaned"] = "did not stop by itself once its client had left"
                    self.daemon.wait()
        with self.printed:
            self.badge_log.close()
        return statuses

    def resume_all(self):
        for pid in self.pids().values():
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    def kill_all(self):
        """Whatever of the integration still runs, and anything it started, ends now."""
        with self.lock:
            self.stopped = True
            extension = self.extension_pid()
            for process in (self.host, self.sync, self.daemon):
                if process is None or process.poll() is not None:
                    continue
                try:
                    # Each was started in a session of its own, as its process group's leader.
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
            if extension:
                try:
                    os.kill(extension, signal.SIGKILL)
                except ProcessLookupError:
                    pass


# ---- events, samples -----------------------------------------------------------------


class Events:
    """Faults and notes, with their times from the start."""

    def __init__(self):
        self.start = time.monotonic()
        self.lock = threading.Lock()
        self.faults = []  # dicts: name, at, seconds, recovery, note
        self.notes = []

    def now(self):
        return time.monotonic() - self.start

    def add(self, name, seconds, note="", fault=True):
        """Something that happened `seconds` long, ending now: a fault, or (not `fault`) the churn's burst."""
        with self.lock:
            event = {"name": name, "at": self.now() - seconds, "seconds": seconds, "recovery": None, "note": note,
                     "fault": fault}
            self.faults.append(event)
        log(f"{name}{' for %.1f s' % seconds if seconds else ''}{' (' + note + ')' if note else ''}")
        return event

    def note(self, text):
        with self.lock:
            self.notes.append((self.now(), text))
        log(text)


def read_process(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, ValueError):
        return None
    return {"rss_mib": int(status["VmRSS"].split()[0]) / 1024.0 if "VmRSS" in status else 0.0,
            "threads": int(status["Threads"]), "fds": fds,
            "cpu_seconds": (int(fields[11]) + int(fields[12])) / TICKS}


class Sampler(threading.Thread):
    def __init__(self, integration, events, stop):
        super().__init__(daemon=True)
        self.integration, self.events, self.stop = integration, events, stop
        self.samples = []  # dicts: t, role, pid, rss_mib, threads, fds, cpu_percent
        self.log_sizes = []  # (t, {log: bytes})
        self.last = {}

    def sample(self):
        t = self.events.now()
        for role, pid in self.integration.pids().items():
            reading = read_process(pid)
            if reading is None:
                continue
            before = self.last.get(role)
            cpu = None
            if before and before[0] == pid and t > before[1]:
                cpu = 100.0 * (reading["cpu_seconds"] - before[2]) / (t - before[1])
            self.last[role] = (pid, t, reading["cpu_seconds"])
            self.samples.append(dict(t=t, role=role, pid=pid, rss_mib=reading["rss_mib"], threads=reading["threads"],
                                     fds=reading["fds"], cpu_percent=cpu))
        sizes = {}
        for name, path in (("mirvaned", self.integration.daemon_log), ("mirvane-sync", self.integration.sync_log),
                           ("host", self.integration.host_log)):
            try:
                sizes[name] = os.path.getsize(path)
            except OSError:
                sizes[name] = 0
        self.log_sizes.append((t, sizes))

    def run(self):
        while True:
            self.sample()
            if self.stop.wait(SAMPLE_SECONDS):
                self.sample()
                return


# ---- the churn -------------------------------------------------------------------------


class Churn(threading.Thread):
    SIZES = (0, 1, 100, 4096, 5000, 20000)
    FILE_MODES = (0o644, 0o600, 0o640, 0o755, 0o700, 0o444)
    FOLDER_MODES = (0o755, 0o700, 0o750)
    NAMES = ("{}", "{} with spaces", "é-{}", "日本-{}", "{}.txt", "-{}", "{}~")

    def __init__(self, folder, rng, rate, burst, burst_every, stop, events):
        super().__init__(daemon=True)
        self.folder, self.rng, self.rate, self.burst = folder, rng, rate, burst
        self.burst_every, self.stop, self.events = burst_every, stop, events
        self.counter = 0
        self.done = {}
        self.failed = {}
        self.bursts = []
        self.operations = [(self.create, 20), (self.append, 12), (self.truncate, 5), (self.overwrite, 8),
                           (self.rename_within, 6), (self.rename_across, 6), (self.delete, 10), (self.mkdir, 4),
                           (self.rename_folder, 2), (self.move_subtree, 2), (self.remove_subtree, 1),
                           (self.symlink, 4), (self.retarget, 2), (self.hardlink, 3), (self.chmod, 5),
                           (self.not_text, 0.3)]

    def name(self, prefix):
        self.counter += 1
        return self.rng.choice(self.NAMES).format(f"{prefix}{self.counter}")

    def folders_in(self, folder):
        try:
            return [e.path for e in os.scandir(folder) if e.is_dir(follow_symlinks=False)]
        except OSError:
            return []

    def pick_folder(self, below=True):
        """A folder found by a random walk down from the synced folder."""
        folder = self.folder
        for _ in range(12):
            inner = self.folders_in(folder)
            if not inner or (below and self.rng.random() < 0.3) or (not below and self.rng.random() < 0.4):
                break
            folder = self.rng.choice(inner)
        return folder

    def pick(self, want):
        """An entry of the kind `want` ("file", "link", "folder" other than the root), or None."""
        for _ in range(6):
            if want == "folder":
                folder = self.pick_folder(below=False)
                if folder != self.folder:
                    return folder
                continue
            folder = self.pick_folder()
            try:
                entries = [e.path for e in os.scandir(folder) if not e.name.startswith("probe-") and
                           (e.is_symlink() if want == "link" else e.is_file(follow_symlinks=False))]
            except OSError:
                continue
            if entries:
                return self.rng.choice(entries)
        return None

    def content(self):
        return self.rng.randbytes(self.rng.choice(self.SIZES))

    def create(self):
        with open(os.path.join(self.pick_folder(), self.name("f")), "xb") as f:
            f.write(self.content())

    def append(self):
        path = self.pick("file")
        if path:
            with open(path, "ab") as f:
                f.write(self.rng.randbytes(self.rng.randint(1, 4096)))

    def truncate(self):
        path = self.pick("file")
        if path:
            os.truncate(path, self.rng.randint(0, os.path.getsize(path)))

    def overwrite(self):
        """The same size, other bytes."""
        path = self.pick("file")
        if path:
            with open(path, "r+b") as f:
                size = os.fstat(f.fileno()).st_size
                f.write(self.rng.randbytes(min(size, 64)))

    def rename_within(self):
        path = self.pick("file") or self.pick("link")
        if path:
            os.rename(path, os.path.join(os.path.dirname(path), self.name("r")))

    def rename_across(self):
        path = self.pick("file") or self.pick("link")
        if path:
            os.rename(path, os.path.join(self.pick_folder(), self.name("m")))

    def delete(self):
        path = self.pick("file") if self.rng.random() < 0.8 else self.pick("link")
        if path:
            os.unlink(path)

    def mkdir(self):
        os.mkdir(os.path.join(self.pick_folder(), self.name("d")))

    def rename_folder(self):
        path = self.pick("folder")
        if path:
            os.rename(path, os.path.join(os.path.dirname(path), self.name("D")))

    def move_subtree(self):
        path = self.pick("folder")
        target = self.pick_folder()
        if path and target != path and not target.startswith(path + "/"):
            os.rename(path, os.path.join(target, self.name("M")))

    def remove_subtree(self):
        path = self.pick("folder")
        if not path:
            return
        entries = sum(len(files) + len(dirs) for _, dirs, files in os.walk(path))
        if entries <= 300:
            shutil.rmtree(path)

    def symlink(self):
        target = self.rng.choice(["../missing", "target", "a/b/c", "/etc/hostname", "é"])
        existing = self.pick("file")
        if existing and self.rng.random() < 0.5:
            target = os.path.basename(existing)
        os.symlink(target, os.path.join(self.pick_folder(), self.name("l")))

    def retarget(self):
        path = self.pick("link")
        if path:
            fresh = path + ".new"
            os.symlink(self.name("elsewhere-"), fresh)
            os.rename(fresh, path)

    def hardlink(self):
        path = self.pick("file")
        if path:
            os.link(path, os.path.join(self.pick_folder(), self.name("h")))

    def chmod(self):
        if self.rng.random() < 0.75:
            path, modes = self.pick("file"), self.FILE_MODES
        else:
            path, modes = self.pick("folder"), self.FOLDER_MODES
        if path:
            os.chmod(path, self.rng.choice(modes))

    def not_text(self):
        """A name that is not UTF-8 (byte 0xff), the one documented skip."""
        name = os.fsdecode(b"bad-\xff-" + str(self.counter).encode())
        self.counter += 1
        with open(os.path.join(self.pick_folder(), name), "xb") as f:
            f.write(b"x")

    def make_burst(self):
        while len(self.bursts) >= 2:
            shutil.rmtree(self.bursts.pop(0), ignore_errors=True)
        folder = os.path.join(self.folder, self.name("burst-"))
        os.mkdir(folder)
        started = time.monotonic()
        for i in range(self.burst):
            with open(os.path.join(folder, f"b{i:05d}"), "wb") as f:
                f.write(self.rng.randbytes(self.rng.randint(1, 64)))
        self.bursts.append(folder)
        self.events.add(f"burst of {self.burst} files", time.monotonic() - started, fault=False)

    def run(self):
        kinds = [op for op, _ in self.operations]
        weights = [w for _, w in self.operations]
        next_burst = time.monotonic() + min(60.0, self.burst_every)
        while not self.stop.is_set():
            if self.burst and time.monotonic() >= next_burst:
                self.make_burst()
                next_burst = time.monotonic() + self.burst_every
            operation = self.rng.choices(kinds, weights)[0]
            try:
                operation()
                self.done[operation.__name__] = self.done.get(operation.__name__, 0) + 1
            except OSError as e:
                key = f"{operation.__name__}: {errno.errorcode.get(e.errno, e.errno)}"
                self.failed[key] = self.failed.get(key, 0) + 1
            self.stop.wait(1.0 / self.rate)


# ---- the faults ------------------------------------------------------------------------


class Faults(threading.Thread):
    def __init__(self, integration, events, stop, minutes, short, warmup):
        super().__init__(daemon=True)
        self.integration, self.events, self.stop = integration, events, stop
        self.durations = ({"stop-sync": 35, "stop-extension": 5, "full": 10} if short else
                          {"stop-sync": 60, "stop-extension": 30, "full": 60})
        self.schedule = ["kill-sync", "kill-daemon", "full", "stop-extension", "kill-extension", "stop-sync"]
        self.warmup = warmup
        self.slot = max(1.0, (minutes * 60 - warmup - 10) / len(self.schedule))
        self.probes = 0
        self.skipped = []

    def hold(self, seconds):
        """Waits out a fault's time; false when the soak is stopped meanwhile."""
        return not self.stop.wait(seconds)

    def probe(self, fault):
        """A new file, and the time until its copy is in the mirror and the host says SYNCED."""
        self.probes += 1
        integration = self.integration
        path = os.path.join(integration.folder, f"probe-{self.probes}")
        content = f"probe {self.probes}\n".encode()
        written = time.monotonic()
        with open(path, "wb") as f:
            f.write(content)
        copy = integration.mirror + path

        def arrived():
            try:
                with open(copy, "rb") as f:
                    if f.read() != content:
                        return False
            except OSError:
                return False
            badge = integration.last_badge.get(path)
            return badge is not None and badge[0] == "SYNCED" and badge[1] >= written

        # Bounded, and waited for even once the run's time is up: the last fault's
        # recovery is part of the run.
        deadline = written + 120
        with integration.printed:
            while not arrived() and time.monotonic() < deadline:
                integration.printed.wait(0.2)
            if arrived():
                fault["recovery"] = time.monotonic() - written
        log(f"  recovered in {fault['recovery']:.1f} s" if fault["recovery"] is not None else "  not recovered")

    def carry_out(self, kind):
        integration = self.integration
        if kind.startswith("kill-"):
            role = {"kill-sync": "mirvane-sync", "kill-daemon": "mirvaned", "kill-extension": "extension"}[kind]
            with integration.lock:
                pid = integration.kill(role, signal.SIGKILL)
                fault = self.events.add(f"kill -9 {role}", 0, f"pid {pid}")
                if role == "mirvane-sync":
                    integration.start_sync()
                elif role == "mirvaned":
                    integration.start_daemon()
            return fault
        if kind.startswith("stop-"):
            role = "mirvane-sync" if kind == "stop-sync" else "extension"
            seconds = self.durations[kind]
            pid = integration.kill(role, signal.SIGSTOP)
            started = time.monotonic()
            self.hold(seconds)
            if pid:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            return self.events.add(f"SIGSTOP {role}", time.monotonic() - started, f"pid {pid}")
        seconds = self.durations["full"]
        filler = os.path.join(integration.mirror, ".soak-filler")
        started = time.monotonic()
        fill(filler)
        self.hold(seconds)
        os.unlink(filler)
        return self.events.add("mirror full", time.monotonic() - started)

    def run(self):
        for i, kind in enumerate(self.schedule):
            at = self.warmup + i * self.slot
            if self.stop.wait(max(0.0, at - self.events.now())):
                self.skipped = self.schedule[i:]
                return
            self.probe(self.carry_out(kind))


def fill(path):
    """Takes every free block of the file system that holds `path`."""
    with open(path, "wb") as f:
        chunk = 1 << 30
        while chunk >= 4096:
            try:
                os.posix_fallocate(f.fileno(), os.fstat(f.fileno()).st_size, chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                chunk //= 2


# ---- the comparison ------------------------------------------------------------------------


def describe(root):
    """Every entry below `root` (root itself as "."), by relative path: type, mode, content or target."""
    entries = {}

    def add(path, rel):
        st = os.lstat(path)
        if os.path.islink(path):
            entries[rel] = ("link", None, os.readlink(path))
        elif os.path.isdir(path):
            entries[rel] = ("folder", st.st_mode & 0o7777, None)
        elif os.path.isfile(path):
            with open(path, "rb") as f:
                entries[rel] = ("file", st.st_mode & 0o7777, hashlib.sha256(f.read()).hexdigest())
        else:
            entries[rel] = ("other", st.st_mode & 0o7777, None)

    add(root, ".")
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            add(path, os.path.relpath(path, root))
    return entries


def expected_copy(original):
    """The mirror's copy of an entry as the mirror keeps it: folders never give write
    rights to group or others and are always the owner's to enter; files keep their
    permission bits."""
    kind, mode, data = original
    if kind == "folder":
        return (kind, (mode & 0o755) | 0o700, data)
    if kind == "file":
        return (kind, mode & 0o777, data)
    return original


def asked_badges(integration, paths):
    """The badge a file manager is given for each path when it asks now."""
    commands = [json.dumps(["open", integration.folder])] + [json.dumps(["badge", p]) for p in paths]
    result = subprocess.run([integration.finder, "session", integration.appex], input="\n".join(commands) + "\n",
                            capture_output=True, text=True, env=integration.env, timeout=120 + 0.05 * len(paths))
    answers = [json.loads(line) for line in result.stdout.splitlines()]
    if result.returncode != 0 or len(answers) != len(commands):
        raise RuntimeError(f"mirvane-finder session gave {len(answers)} of {len(commands)} answers "
                           f"(status {result.returncode}): {result.stderr[-2000:]}")
    badges = {}
    for path, answer in zip(paths, answers[1:]):
        badges[path] = answer.get("badge") if isinstance(answer, dict) and "error" not in answer else answer
    return badges


def compare(integration):
    """Every difference, as (kind, path, what), and the names skipped."""
    folder = integration.folder
    source = describe(folder)
    mirrored = describe(integration.mirror + folder) if os.path.isdir(integration.mirror + folder) else {}
    skipped = sorted(rel for rel in source if not is_text(rel))
    differences = []
    exact = {}
    for rel, original in sorted(source.items()):
        if not is_text(rel):
            continue
        copy = mirrored.get(rel)
        want = expected_copy(original)
        problem = None
        if copy is None:
            problem = "missing from the mirror"
        elif copy[0] != want[0]:
            problem = f"a {want[0]} mirrored as a {copy[0]}"
        elif want[0] == "file" and copy[2] != want[2]:
            problem = "contents differ"
            names = os.lstat(os.path.join(folder, rel)).st_nlink
            if names > 1:
                problem += f" (the original has {names} names)"
        elif want[0] == "link" and copy[2] != want[2]:
            problem = f"link to {want[2]!r} mirrored as a link to {copy[2]!r}"
        elif want[1] is not None and copy[1] != want[1]:
            problem = f"mode {want[1]:04o} mirrored as {copy[1]:04o}"
        exact[rel] = problem is None
        if problem:
            differences.append(("copy", rel, problem))
    for rel in sorted(set(mirrored) - set(source)):
        if is_text(rel):
            differences.append(("copy", rel, "in the mirror, but not in the folder"))

    # A name that is not text is in ERROR, and so, by the rule, is every folder from
    # it up to the synced folder: a folder's SYNCED means all of it is synced.
    holds_skipped = set()
    for rel in skipped:
        above = os.path.dirname(rel)
        while above:
            holds_skipped.add(above)
            above = os.path.dirname(above)
        holds_skipped.add(".")
    paths = {rel: os.path.normpath(os.path.join(folder, rel)) for rel in exact}
    asked = asked_badges(integration, list(paths.values()))
    never_printed = 0
    with integration.printed:
        last = dict(integration.last_badge)
    for rel, path in paths.items():
        if rel in holds_skipped:
            want, wanted = "ERROR", lambda b: b == "ERROR"
        elif exact[rel]:
            want, wanted = "SYNCED", lambda b: b == "SYNCED"
        else:
            want, wanted = "not SYNCED (the copy differs)", lambda b: b != "SYNCED"
        if not wanted(asked.get(path)):
            differences.append(("badge asked", rel, f"{asked.get(path)}, where the truth is {want}"))
        if path not in last:
            never_printed += 1
        elif os.path.dirname(path) == folder and not wanted(last[path][0]):
            differences.append(("badge shown", rel, f"the host printed {last[path][0]} last, "
                                                    f"where the truth is {want}"))
    return differences, skipped, len(source), never_printed


# ---- the picture and the figures -------------------------------------------------------------


def draw(sampler, events, path):
    """The picture of the samples; without matplotlib (another python than Debian's),
    none, and the run goes on to its comparison."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"no picture: matplotlib cannot be imported by {sys.executable} (python3-matplotlib)", file=sys.stderr)
        return

    panels = (("rss_mib", "memory (MiB)"), ("fds", "descriptors"), ("threads", "threads"),
              ("cpu_percent", "CPU (% of a core)"))
    fig, axes = plt.subplots(len(panels) + 1, 1, figsize=(13, 15), sharex=True)
    for ax, (key, title) in zip(axes, panels):
        for role in ROLES:
            points = [(s["t"] / 60, s[key]) for s in sampler.samples if s["role"] == role and s[key] is not None]
            if points:
                ax.plot(*zip(*points), marker=".", label=role)
        ax.set_ylabel(title)
        ax.grid(alpha=0.3)
    sizes = sampler.log_sizes
    for name in ("mirvaned", "mirvane-sync", "host"):
        axes[-1].plot([t / 60 for t, _ in sizes], [s[name] / 1024 for _, s in sizes], label=f"{name} log")
    axes[-1].set_ylabel("log (KiB)")
    axes[-1].set_xlabel("minutes")
    axes[-1].grid(alpha=0.3)
    axes[0].legend(loc="upper left", fontsize="small")
    axes[-1].legend(loc="upper left", fontsize="small")
    for fault in events.faults:
        start, end = fault["at"] / 60, (fault["at"] + fault["seconds"]) / 60
        colour = "tab:red" if fault["fault"] else "tab:gray"
        for ax in axes:
            if fault["fault"] and fault["seconds"] > 1:
                ax.axvspan(start, end, color=colour, alpha=0.12)
            else:
                ax.axvline(start, color=colour, alpha=0.5, linestyle="--")
        axes[0].annotate(fault["name"], (start, 1), xycoords=("data", "axes fraction"), rotation=90,
                         va="top", ha="right", fontsize="x-small", color=colour)
    fig.suptitle("Soak: every process every 10 s; faults in red, the churn's bursts in grey")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def figures(sampler):
    lines = []
    for role in ROLES:
        rows = [s for s in sampler.samples if s["role"] == role]
        if not rows:
            continue
        pids = len({s["pid"] for s in rows})
        cpu = [s["cpu_percent"] for s in rows if s["cpu_percent"] is not None]
        parts = []
        for key, unit, form in (("rss_mib", " MiB", "{:.1f}"), ("fds", "", "{}"), ("threads", "", "{}")):
            values = [s[key] for s in rows]
            parts.append(f"{key.replace('rss_mib', 'memory')} {form.format(values[0])} -> "
                         f"{form.format(values[-1])}{unit} (max {form.format(max(values))})")
        parts.append(f"CPU mean {sum(cpu) / len(cpu):.1f}% max {max(cpu):.1f}%" if cpu else "CPU -")
        lines.append(f"{role:13} {pids} process{'es' if pids > 1 else ''}: " + "; ".join(parts))
    return lines


# ---- the run ----------------------------------------------------------------------------------


def make_file_system(image, mount, size_mib, inodes):
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    made = run_quietly(["mkfs.ext4", "-q", "-F", "-m", "0", "-N", str(inodes), image])
    if made.returncode != 0:
        raise RuntimeError(f"mkfs.ext4 {image}: {made.stderr}")
    os.makedirs(mount, exist_ok=True)
    mounted = run_quietly(["mount", "-o", "loop", image, mount])
    if mounted.returncode != 0:
        raise RuntimeError(f"mount {image}: {mounted.stderr}")


def soak(args):
    build = os.path.abspath(args.build)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    for name in ("mirvaned.log", "mirvane-sync.log", "mirvane-finder.log"):
        open(os.path.join(out, name), "w").close()
    if not args.no_build:
        built = subprocess.run(["cmake", "--build", build, "--target", "mirvane_app", "mirvane-finder"],
                               stdout=subprocess.DEVNULL)
        if built.returncode != 0:
            log(f"the build in {build} failed")
            return 2
    # Everything of the run lies in a tmpfs of its own, in this private namespace.
    work = tempfile.mkdtemp(prefix="mirvane-soak-")
    mounts = []
    integration = None
    stop = threading.Event()  # the churn's and the faults'
    try:
        mounted = run_quietly(["mount", "-t", "tmpfs", "-o", f"size={args.mirror_mib + args.source_mib + 64}m",
                               "soak", work])
        if mounted.returncode != 0:
            raise RuntimeError(f"a tmpfs on {work}: {mounted.stderr}")
        mounts.append(work)
        make_file_system(os.path.join(work, "source.img"), os.path.join(work, "source"), args.source_mib, 262144)
        mounts.insert(0, os.path.join(work, "source"))
        make_file_system(os.path.join(work, "mirror.img"), os.path.join(work, "mirror"), args.mirror_mib, 131072)
        mounts.insert(0, os.path.join(work, "mirror"))
        events = Events()
        integration = Integration(build, work, out, events)
        os.makedirs(integration.folder)
        rng = random.Random(args.seed)
        log(f"the folder {integration.folder} ({args.source_mib} MiB), its mirror {integration.mirror} "
            f"({args.mirror_mib} MiB), {args.minutes} minutes, seed {args.seed}; logs in {out}")
        integration.start_daemon()
        integration.start_sync()
        integration.start_host()

        sampling = threading.Event()  # the sampler's, which goes on through the quiet
        sampler = Sampler(integration, events, sampling)
        churn = Churn(integration.folder, rng, args.rate, args.burst, args.burst_every * 60, stop, events)
        short = args.short_faults if args.short_faults is not None else args.minutes < 20
        faults = Faults(integration, events, stop, args.minutes, short, warmup=min(30.0, args.minutes * 6))
        sampler.start()
        churn.start()
        faults.start()
        end = time.monotonic() + args.minutes * 60
        interrupted = False
        try:
            while time.monotonic() < end:
                time.sleep(0.5)
                integration.watch()
        except KeyboardInterrupt:
            interrupted = True
            log("interrupted: the comparison follows")
        stop.set()
        churn.join()
        faults.join()
        log(f"quiet for {args.quiet} s")
        quiet_end = time.monotonic() + args.quiet
        while time.monotonic() < quiet_end:
            time.sleep(0.5)
            integration.watch()
        sampling.set()
        sampler.join()

        differences, skipped, entries, never_printed = compare(integration)
        statuses = integration.stop()
        for role, status in statuses.items():
            if status != 0:
                differences.append(("end", role, f"ended with {status} at the stop"))
        for role, status in integration.unexpected:
            if role == "mirvaned" and status == 0:
                # By its rule: the daemon stops when its last client has gone.
                events.note("mirvaned stopped by itself, left without clients, and was started again")
            else:
                differences.append(("end", role, f"ended by itself ({status}) during the run"))
        draw(sampler, events, os.path.join(out, "soak.png"))
        with open(os.path.join(out, "samples.json"), "w") as f:
            json.dump({"samples": sampler.samples, "logs": sampler.log_sizes, "faults": events.faults,
                       "notes": events.notes}, f, indent=1)

        report = []
        report.append(f"churn: {sum(churn.done.values())} operations: " +
                      ", ".join(f"{k} {v}" for k, v in sorted(churn.done.items())))
        if churn.failed:
            report.append("churn operations refused (races of the churn with itself): " +
                          ", ".join(f"{k} {v}" for k, v in sorted(churn.failed.items())))
        report.append("faults:")
        for fault in events.faults:
            recovery = f"recovered in {fault['recovery']:.1f} s" if fault["recovery"] is not None else ""
            report.append(f"  {fault['at'] / 60:6.2f} min  {fault['name']}"
                          f"{' (%.1f s)' % fault['seconds'] if fault['seconds'] >= 0.1 else ''}"
                          f"{'  ' + fault['note'] if fault['note'] else ''}  {recovery}")
        if faults.skipped:
            report.append(f"  not reached in the time given: {', '.join(faults.skipped)}")
        for t, text in events.notes:
            report.append(f"  {t / 60:6.2f} min  {text}")
        report.append("processes (first sample -> last, every 10 s):")
        report += ["  " + line for line in figures(sampler)]
        report.append(f"comparison after {args.quiet} s of quiet: {entries} entries, {len(skipped)} skipped "
                      f"(names that are not UTF-8), {never_printed} never printed by the host")
        for rel in skipped:
            report.append(f"  skipped: {os.fsencode(rel)!r}")
        kinds = {}
        for kind, rel, what in differences:
            kinds[kind] = kinds.get(kind, 0) + 1
            report.append(f"  DIFFERENCE ({kind}) {rel}: {what}")
        report.append(f"differences: {len(differences)}" +
                      (" (" + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())) + ")" if kinds else ""))
        report.append(f"picture: {os.path.join(out, 'soak.png')}")
        with open(os.path.join(out, "report.txt"), "w") as f:
            f.write("\n".join(report) + "\n")
        print("\n".join(report), flush=True)
        if interrupted:
            return 130
        return 1 if differences else 0
    finally:
        stop.set()
        tear_down(integration, mounts, work)


def tear_down(integration, mounts, work):
    """Stops the programs, unmounts the file systems and frees their loop devices, whatever
    happened before. Further interruptions wait: each step here is bounded, and cutting it
    short is what would leave processes, mounts and loop devices behind."""
    previous = {number: signal.signal(number, signal.SIG_IGN) for number in (signal.SIGINT, signal.SIGTERM,
                                                                            signal.SIGHUP)}
    try:
        if integration is not None:
            try:
                integration.stop()
            finally:
                integration.kill_all()
        # The two file systems first, then the tmpfs that holds their images.
        for mount in mounts:
            if mount == work:
                # A mount made with -o loop lets its device go at the unmount; one that a
                # lazy unmount left busy is let go here, while its image can be named.
                for image in (os.path.join(work, "source.img"), os.path.join(work, "mirror.img")):
                    listed = subprocess.run(["losetup", "-n", "-O", "NAME", "-j", image], capture_output=True,
                                            text=True)
                    for device in listed.stdout.split():
                        run_quietly(["losetup", "-d", device])
            if run_quietly(["umount", mount]).returncode != 0:
                run_quietly(["umount", "-l", mount])
        shutil.rmtree(work, ignore_errors=True)
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog="\n\n".join(__doc__.split("\n\n")[1:]),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=5, help="how long the churn and the faults last (default 5)")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"),
                        help="the build folder with Mirvane.app and mirvane-finder (default build/)")
    parser.add_argument("--out", default=None, help="where the logs, samples, report and soak.png go "
                                                    "(default BUILD/soak)")
    parser.add_argument("--rate", type=float, default=20, help="churn operations a second (default 20)")
    parser.add_argument("--burst", type=int, default=20000, help="files in each burst (default 20000; 0: none)")
    parser.add_argument("--burst-every", type=float, default=10, help="minutes between bursts (default 10; "
                                                                      "the first comes after a minute)")
    parser.add_argument("--quiet", type=float, default=40, help="seconds without churn before the comparison "
                                                                 "(default 40)")
    parser.add_argument("--short-faults", dest="short_faults", action="store_true", default=None,
                        help="stops of 35 s (sync) and 5 s (extension), a full mirror for 10 s "
                             "(the default under 20 minutes)")
    parser.add_argument("--long-faults", dest="short_faults", action="store_false",
                        help="stops of 60 s and 30 s, a full mirror for 60 s (the default from 20 minutes on)")
    parser.add_argument("--source-mib", type=int, default=512, help="size of the folder's file system (default 512)")
    parser.add_argument("--mirror-mib", type=int, default=384, help="size of the mirror's file system (default 384)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the churn (default 1)")
    parser.add_argument("--no-build", action="store_true", help="use the build as it is")
    args = parser.parse_args()
    if args.out is None:
        args.out = os.path.join(args.build, "soak")
    if args.minutes <= 0 or args.rate <= 0 or args.quiet < 0 or args.burst < 0:
        parser.error("--minutes and --rate must be above 0, --quiet and --burst at least 0")
    if os.geteuid() != 0:
        print("soak: the daemon's real event device needs root rights: run it as root (sudo bench/soak.py ...)",
              file=sys.stderr)
        return 2
    if os.environ.get(INNER) != "1":
        return run_in_own_namespace()
    # A SIGTERM or SIGHUP ends the run at once, as a second Ctrl-C does (the first one
    # goes on to the comparison): through the teardown, never around it.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, terminate)
    # Started in the background by a shell, this process inherits SIGINT ignored, and
    # Python then leaves it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return soak(args)
    except RuntimeError as e:
        log(f"cannot go on: {e}")
        return 2
    except (KeyboardInterrupt, Terminated) as e:
        log(f"{'terminated' if isinstance(e, Terminated) else 'interrupted'}: torn down without a comparison")
        return 130


class Terminated(BaseException):
    """A SIGTERM or SIGHUP: not caught where a Ctrl-C is."""


def terminate(_number, _frame):
    raise Terminated()


def run_in_own_namespace():
    """The soak again, in a private mount namespace: its mounts are seen by nothing else.
    The inner process has a process group of its own, so that a Ctrl-C reaches it once,
    passed on from here, as a SIGTERM or SIGHUP sent here is."""
    inner = subprocess.Popen(["unshare", "-m", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__)] + sys.argv[1:], env=dict(os.environ, **{INNER: "1"}),
                             process_group=0)

    def pass_on(number, _frame):
        if inner.poll() is None:
            inner.send_signal(number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, pass_on)
    return inner.wait()


if __name__ == "__main__":
    sys.exit(main())
