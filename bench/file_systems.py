#!/usr/bin/env python3
"""What the event device's handling of file systems costs, measured on this machine.

Runs as root, in a private mount namespace of its own (it makes one with unshare when
started outside one), on a tmpfs of its own, with the real mirvaned and mirvanectl of
a build:

  1. stopped FUSE server: a bindfs mount whose server is stopped (SIGSTOP) before the
     daemon starts; then, again and again, a tmpfs mounted elsewhere (a change of the
     mount table) and a file created on a watched tmpfs: the time from the creation
     to the record printed by `mirvanectl watch` (target: under 100 ms);
  2. untar and rm -rf: a tree of 50,000 files unpacked and removed beside a watch
     folder on the same file system: the notices of records lost that the daemon
     logs meanwhile (target: 0).

    bench/file_systems.py [BUILD]      (default: build)
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import in_private_namespace, mounted, read, wait_for  # noqa: E402


def main():
    if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
        print(__doc__)
        return
    if os.geteuid() != 0:
        sys.exit("file_systems.py: needs root (it mounts file systems)")
    in_private_namespace()
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    daemon_path = os.path.join(build, "mac/mirvaned/mirvaned")
    ctl = os.path.join(build, "tools/mirvanectl/mirvanectl")
    lab = tempfile.mkdtemp(prefix="mirvane-fs-bench-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g", "lab", lab], check=True)
    processes = []
    server = None
    try:
        root = os.path.join(lab, "root")
        for sub in ("var/run", "tmp", "etc/mirvane"):
            os.makedirs(os.path.join(root, sub))
        env = dict(os.environ, MIRVANE_ROOT=root)
        for name in ("source", "fuse", "watched", "beside", "other"):
            os.makedirs(os.path.join(lab, name))
        server = subprocess.Popen(["bindfs", "-f", os.path.join(lab, "source"), os.path.join(lab, "fuse")])
        assert wait_for(lambda: mounted(os.path.join(lab, "fuse"))), "bindfs did not mount"
        server.send_signal(signal.SIGSTOP)

        watched = os.path.join(lab, "watched")
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", watched], check=True)
        log = os.path.join(lab, "mirvaned.log")
        daemon = subprocess.Popen([daemon_path], env=env, stderr=open(log, "w"))
        processes.append(daemon)
        assert wait_for(lambda: "Starting daemon" in read(log)), read(log)
        out = os.path.join(lab, "watch.out")
        watch = subprocess.Popen([ctl, "watch", "--json", "--name", "bench", watched], env=env,
                                 stdout=open(out, "w"), stderr=subprocess.DEVNULL)
        processes.append(watch)
        assert wait_for(lambda: "Client registered: bench" in read(log)), read(log)
        # Once the clone has begun (it waits up to 2 s for the stopped server's mount).
        warm = os.path.join(watched, "warm")

        def warmed():
            with open(warm, "a") as f:
                f.write("x")
            return ('"%s"' % warm) in read(out)

        assert wait_for(warmed, timeout=60, step=0.05), read(log)

        delays = []
        for i in range(20):
            point = os.path.join(lab, "other", str(i))
            os.makedirs(point)
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", point], check=True)
            name = os.path.join(watched, "f%d" % i)
            started = time.monotonic()
            open(name, "w").close()
            assert wait_for(lambda: '"%s"' % name in read(out), timeout=60, step=0.0005), "no record of " + name
            delays.append((time.monotonic() - started) * 1000)
        print("stopped FUSE server, a mount change before each of %d creations:" % len(delays))
        print("  delay to the record: median %.1f ms, max %.1f ms (target under 100 ms)" %
              (statistics.median(delays), max(delays)))

        # 50,000 files in 500 folders, unpacked and removed beside the watch folder,
        # on the same file system (the lab's tmpfs holds "beside" and the tarball;
        # the watch folder for this part is on it too).
        near = os.path.join(lab, "near")
        os.makedirs(near)
        subprocess.run([ctl, "session"], env=env, input='["updatePredicateWithPath:forEventQueue:recursive:", "%s", '
                       '"bench", "True"]\n' % near, capture_output=True, text=True, check=True)
        # The client watches there now (a notice would reach it): a change there comes.
        probe = os.path.join(near, "probe")
        open(probe, "w").close()
        assert wait_for(lambda: '"%s"' % probe in read(out), timeout=60), "the watch folder beside the tree is not watched"
        tree = os.path.join(lab, "tree")
        for d in range(500):
            os.makedirs(os.path.join(tree, "d%03d" % d))
            for f in range(100):
                open(os.path.join(tree, "d%03d" % d, "f%03d" % f), "w").close()
        tarball = os.path.join(lab, "tree.tar")
        with tarfile.open(tarball, "w") as tar:
            tar.add(tree, arcname="tree")
        shutil.rmtree(tree)
        before = read(log).count("Records were lost")
        beside = os.path.join(lab, "beside")
        started = time.monotonic()
        subprocess.run(["tar", "-xf", tarball, "-C", beside], check=True)
        subprocess.run(["rm", "-rf", os.path.join(beside, "tree")], check=True)
        elapsed = time.monotonic() - started
        time.sleep(1.0)  # what the daemon holds for them has gone out by now
        notices = read(log).count("Records were lost") - before
        print("untar of 50,000 files and its rm -rf beside a watch folder (%.1f s): %d notices of records lost "
              "(target 0)" % (elapsed, notices))
    finally:
        for process in reversed(processes):
            process.send_signal(signal.SIGINT if process is not processes[0] else signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        if server is not None:
            server.send_signal(signal.SIGCONT)
        subprocess.run(["umount", "-R", "-l", lab])
        if server is not None:
            server.kill()
        os.rmdir(lab)


if __name__ == "__main__":
    main()
