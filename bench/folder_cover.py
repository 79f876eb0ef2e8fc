#!/usr/bin/env python3
"""What covering a FUSE tree folder by folder costs the daemon, beside inotifywait -m -r.

Runs as root, in a private mount namespace of its own (made with unshare when started
outside one), on a tmpfs of its own: a tree of FOLDERS folders (default 100,000) shown
through bindfs, watched once by a client of mirvaned (mirvanectl watch) covering it
folder by folder, once by a client of mirvaned on the tree bindfs shows (a tmpfs,
marked whole: what a record costs without the cover) and once by `inotifywait -m -r`.
For each: the time until every folder is watched (probed by files made in folders
spread over the tree until each one's record comes), the watcher's resident memory
for it, the kernel's (its slab of inotify marks, and the Slab line of /proc/meminfo,
which other programs move too), and CPU per change over CHANGES files made in folders
picked at random.

    bench/folder_cover.py [BUILD] [--folders N] [--changes N] [--profile FILE]

Every inotify watch of root counts against fs.inotify.max_user_watches, which all of
root's programs on the machine share, and the daemon covers no more than half of it:
for a tree larger than that the limit is raised for the run (to twice the tree more
than it was, so that the other programs keep what they had) and put back after.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import read, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def switches(pid):
    """Context switches of all of a process's threads: its wake-ups, near enough."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        for line in read("/proc/%d/task/%s/status" % (pid, task)).splitlines():
            if "ctxt_switches:" in line:  # voluntary and not
                total += int(line.split()[1])
    return total


def rss_kib(pid):
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def mark_slab_bytes():
    total = 0
    for line in read("/proc/slabinfo").splitlines():
        fields = line.split()
        if fields and fields[0] in ("inotify_inode_mark", "fsnotify_inode_mark_connector"):
            total += int(fields[1]) * int(fields[3])
    return total


def meminfo_slab_kib():
    for line in read("/proc/meminfo").splitlines():
        if line.startswith("Slab:"):
            return int(line.split()[1])
    return 0


def build_tree(top, folders):
    made = []
    width = 100
    for i in range(folders):
        parent = top if i < width else made[(i - width) // width]
        path = os.path.join(parent, "d%d" % i)
        os.mkdir(path)
        made.append(path)
    return made


def measure(name, start, seen, fuse, folders, changes, profile=None):
    """start() -> (pid, text of what it printed so far); seen(text, path) -> bool.
    profile: a file for `perf record -g` of the watcher over the changes."""
    slab_before, all_slab_before = mark_slab_bytes(), meminfo_slab_kib()
    started = time.monotonic()
    pid, output = start()
    rss_before = rss_kib(pid)
    probes = [folders[i] for i in range(0, len(folders), max(1, len(folders) // 20))][:20]
    pending = set(probes)
    count = 0
    while pending:
        for folder in list(pending):
            count += 1
            path = os.path.join(folder, "probe%d" % count)
            open(path, "w").close()
            if wait_for(lambda: seen(output(), path), timeout=0.05, step=0.005):
                pending.discard(folder)
        if time.monotonic() - started > 900:
            raise SystemExit("%s: not ready after 900 s" % name)
    ready = time.monotonic() - started
    rss = rss_kib(pid) - rss_before
    slab = mark_slab_bytes() - slab_before
    all_slab = meminfo_slab_kib() - all_slab_before  # the inodes the marks pin too; others' churn adds noise
    cpu_before, switches_before = cpu_seconds(pid), switches(pid)
    picks = random.Random(7).sample(folders, min(changes, len(folders)))
    paths = [os.path.join(folder, "change-" + name.split()[-1].strip("()")) for folder in picks]
    recorder = None
    if profile:
        recorder = subprocess.Popen(["perf", "record", "-g", "-q", "-o", profile, "-p", str(pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # perf attaches in its own time; what it misses is only the first changes
    for path in paths:
        open(path, "w").close()
    assert wait_for(lambda: seen(output(), paths[-1]), timeout=120), name + ": the last change never came"
    cpu = (cpu_seconds(pid) - cpu_before) / len(paths) * 1e6
    woken = (switches(pid) - switches_before) / len(paths)
    if recorder is not None:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=60)
    print("%-22s ready in %6.1f s   memory %7.1f MiB   kernel: marks %6.1f MiB, Slab %+7.1f MiB   "
          "CPU %6.1f us, %4.2f switches per change" % (name, ready, rss / 1024, slab / 2**20, all_slab / 1024, cpu,
                                                      woken))


def main():
    if os.geteuid() != 0:
        sys.exit("folder_cover.py: needs root (it mounts file systems)")
    if os.environ.get("MIRVANE_BENCH_PRIVATE") != "1":
        env = dict(os.environ, MIRVANE_BENCH_PRIVATE="1")
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env)
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--folders", type=int, default=100000)
    parser.add_argument("--changes", type=int, default=2000)
    parser.add_argument("--profile", metavar="FILE",
                        help="perf record -g of the daemon over its changes, into FILE (perf: Debian's linux-perf)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    limit_file = "/proc/sys/fs/inotify/max_user_watches"
    limit = int(read(limit_file))
    # The daemon covers at most half of the limit, and the rest is left to root's other
    # programs: a tree larger than that needs the limit raised for the run.
    needed = 2 * (options.folders + 1) + limit
    raised = needed > 2 * limit
    if raised:
        with open(limit_file, "w") as f:
            f.write(str(needed))
        print("fs.inotify.max_user_watches raised from %d to %d for the run" % (limit, needed))
    lab = tempfile.mkdtemp(prefix="mirvane-cover-bench-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g", "lab", lab], check=True)
    children = []
    try:
        source, fuse = os.path.join(lab, "source"), os.path.join(lab, "fuse")
        os.mkdir(source)
        os.mkdir(fuse)
        build_tree(source, options.folders)
        server = subprocess.Popen(["bindfs", "-f", source, fuse])
        children.append(server)
        assert wait_for(lambda: any(l.split()[4] == fuse for l in read("/proc/self/mountinfo").splitlines()), timeout=600)
        # Listed through the mount: the kernel caches the FUSE tree's entries once, before
        # either watcher, rather than in the first one's figures.
        folders = build_tree_list(fuse)
        print("a bindfs tree of %d folders, %d changes" % (len(folders), options.changes))

        root = os.path.join(lab, "root")
        for sub in ("var/run", "tmp", "etc/mirvane"):
            os.makedirs(os.path.join(root, sub))
        env = dict(os.environ, MIRVANE_ROOT=root)
        profile = options.profile and os.path.abspath(options.profile)

        # The daemon twice: on the FUSE tree, covered folder by folder, and on the tree
        # it shows (the lab's tmpfs, marked whole), which parts the cover's cost from
        # what every record costs on its way to the client.
        for name, top in (("mirvaned (covered)", fuse), ("mirvaned (whole mark)", source)):
            log, out = os.path.join(lab, "mirvaned.log"), os.path.join(lab, "watch.out")
            daemon = subprocess.Popen([os.path.join(build, "mac/mirvaned/mirvaned")], env=env, stderr=open(log, "w"))
            children.append(daemon)
            assert wait_for(lambda: "Starting daemon" in read(log), timeout=600)

            def start_daemon_client():
                watch = subprocess.Popen([os.path.join(build, "tools/mirvanectl/mirvanectl"), "watch", "--json",
                                          "--name", "bench", top], env=env, stdout=open(out, "w"),
                                         stderr=subprocess.DEVNULL)
                children.append(watch)
                return daemon.pid, lambda: read(out)

            measure(name, start_daemon_client, lambda text, path: '"%s"' % path in text, fuse,
                    [top + f[len(fuse):] for f in folders], options.changes, profile if top == fuse else None)
            for line in read(log).splitlines():
                if "Not watched" in line or "lost" in line:
                    print("  daemon:", line.split(": ", 1)[-1])
            children[-1].send_signal(signal.SIGINT)
            children[-1].wait(timeout=10)
            daemon.wait(timeout=30)  # its last client gone, it stops and lets go of its watches

        events = os.path.join(lab, "inotifywait.out")

        def start_inotifywait():
            watcher = subprocess.Popen(["inotifywait", "-m", "-r", "-e", "create,delete,close_write,attrib,move",
                                        "--format", "%w%f", fuse], stdout=open(events, "w"),
                                       stderr=subprocess.DEVNULL)
            children.append(watcher)
            return watcher.pid, lambda: read(events)

        measure("inotifywait -m -r", start_inotifywait, lambda text, path: path + "\n" in text, fuse, folders,
                options.changes)
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
        subprocess.run(["umount", "-R", "-l", lab])
        os.rmdir(lab)
        # Put back unless someone changed it meanwhile (another run of this bench, say).
        if raised and int(read(limit_file)) == needed:
            with open(limit_file, "w") as f:
                f.write(str(limit))


def build_tree_list(top):
    found = []
    for path, dirs, _ in os.walk(top):
        found.extend(os.path.join(path, d) for d in dirs)
    return found


if __name__ == "__main__":
    main()
