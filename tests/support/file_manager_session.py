"""The library of the headless file-manager tests (GNOME Files, Nemo, Caja, Thunar,
Dolphin). Each test gives its tools, how its extension folder is found, its
application on the accessibility bus and its steps; this module does the rest:

  - the stages: checks (a missing tool or binding skips the test), a private mount
    namespace with the module's folder over the file manager's extension folder, a
    private D-Bus session, then the session itself (run_stages);
  - the session: a private home below a temporary folder, the environment that
    points the file manager and the module into it, an X server on a free display
    made known to the session bus, and the shutdown that stops the sync application
    and every process started, and removes the folder (Session);
  - named steps, each printed with its time, so that a failure reads
    "caja: the context menu of a file: ..." (Steps);
  - the module's record (Record), the accessibility tree read by a fresh helper
    process each time (Desktop), the stand-in sync application (SyncApp), and what
    a failure leaves behind (report_failure).
"""
import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass, field

SKIP = 77  # the exit status of a skipped test
# How GTK's accessibility names a separator item of a menu.
SEPARATOR_LABEL = "\u2015" * 6
# The programs every test runs besides its file manager.
COMMON_TOOLS = ("Xvfb", "dbus-run-session", "dbus-update-activation-environment", "unshare", "mount", "import",
                "xdotool")


class Failure(Exception):
    pass


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


class Steps:
    """A test's steps, run in order under their names: `with steps("the context menu
    of a file"):` prints the step's name as it starts and its time as it ends, and a
    failure inside it reads "<who>: <step>: <what failed>"."""

    def __init__(self, who):
        self.who = who
        self.started = time.monotonic()

    @contextmanager
    def __call__(self, name):
        started = time.monotonic()
        print(f"{self.who}: {name} ...", flush=True)
        try:
            yield
        except Failure as e:
            raise Failure(f"{self.who}: {name}: {e}") from None
        print(f"{self.who}: {name}: done in {time.monotonic() - started:.1f} s", flush=True)

    def passed(self):
        print(f"{self.who}: passed in {time.monotonic() - self.started:.1f} s", flush=True)


def wait_until(what, condition, timeout=45.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def run(command, env, timeout=10):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)


class SyncApp:
    """The stand-in sync application: one JSON command per line, one answer per line."""

    def __init__(self, program, env, log):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                        env=env, text=True, bufsize=1)
        first = json.loads(self.process.stdout.readline() or "null")
        if not first or not first.get("registered"):
            raise Failure(f"the stand-in sync application could not register its service: {first}")

    def __call__(self, *command):
        self.process.stdin.write(json.dumps(list(command)) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        if isinstance(answer, dict) and "error" in answer:
            raise Failure(f"sync application: {command[0]}: {answer['error']}")
        return answer

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()


# ---- the accessibility tree, read by a fresh process each time ----
#
# Each test runs its own script again as a helper ("--stage a11y-dump" or
# "a11y-click") for every query: a fresh client holds no stale view of the tree.

def atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def find_application(Atspi, matches):
    """The application on the accessibility bus whose name `matches` (a function of
    the name), or None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and matches(app.get_name() or ""):
            return app
    return None


def dump_tree(Atspi, app, shown="VISIBLE", child_limit=None):
    """The tree below `app` as nested dictionaries: role, name, path (child indices
    from the application), children, the box on the screen and its centre, and
    whether the node is sensitive. Below the application (which is never marked so)
    only nodes in the state `shown`: GTK 3 keeps closed menus and hidden windows
    VISIBLE, and only SHOWING is on the screen. At most `child_limit` children of a
    node, so that a list of thousands of rows is not walked row by row, and 60 levels."""
    state = getattr(Atspi.StateType, shown)

    def walk(node, path, depth):
        try:
            role, name = node.get_role_name(), node.get_name()
            states = node.get_state_set()
            if depth > 0 and not states.contains(state):
                return None
            try:
                e = node.get_extents(Atspi.CoordType.SCREEN)
                box = [e.x, e.y, e.width, e.height]
            except Exception:  # the application has no place on the screen
                box = None
            children = []
            if depth < 60:
                count = node.get_child_count()
                for i in range(count if child_limit is None else min(count, child_limit)):
                    child = node.get_child_at_index(i)
                    if child is not None:
                        dumped = walk(child, path + [i], depth + 1)
                        if dumped is not None:
                            children.append(dumped)
            centre = [box[0] + box[2] // 2, box[1] + box[3] // 2] if box else None
            return {"role": role, "name": name, "path": path, "children": children, "box": box, "centre": centre,
                    "sensitive": states.contains(Atspi.StateType.SENSITIVE)}
        except Exception:  # a node that went away while we walked
            return None

    return walk(app, [], 0)


def a11y_stage(args, application, shown="VISIBLE", child_limit=None):
    """The helper stages: "a11y-dump" prints the tree of the application that
    `application(Atspi)` finds as JSON (null when there is none, with the names on
    the bus on standard error); "a11y-click" does the first action of the node at
    the path --node gives."""
    Atspi = atspi()
    app = application(Atspi)
    if args.stage == "a11y-click":
        node = app
        for index in json.loads(args.node):
            node = node.get_child_at_index(index)
        node.do_action(0)
        return 0
    if app is None:
        desktop = Atspi.get_desktop(0)
        names = [desktop.get_child_at_index(i).get_name() for i in range(desktop.get_child_count())]
        print(f"applications on the accessibility bus: {names}", file=sys.stderr)
    print(json.dumps(dump_tree(Atspi, app, shown, child_limit) if app is not None else None))
    return 0


def write_files(folder, *names):
    """Files named `names` in `folder`, each holding its name."""
    for name in names:
        with open(os.path.join(folder, name), "w") as f:
            f.write(name)


# The extension's menu the tests set: the entry Mirvane with Share link, a
# separator and Open in browser below it.
MENU = {"menu_title": "Mirvane", "3::open": "Open in browser", "2::sep": "separator", "1::share": "Share link"}


@dataclass
class Session:
    """A private home: HOME with the synced folder (Mirvane, with photos in it) and
    another folder with one file outside it, the daemon's root and a runtime folder.
    `processes` are stopped, last first, by stop()."""
    top: str
    home: str
    sync: str
    photos: str
    other: str
    runtime: str
    root: str
    processes: list = field(default_factory=list)
    sync_app: object = None

    @classmethod
    def make(cls, name):
        top = tempfile.mkdtemp(prefix=f"mirvane-{name}-")
        home = os.path.join(top, "home")
        sync = os.path.join(home, "Mirvane")
        session = cls(top=top, home=home, sync=sync, photos=os.path.join(sync, "photos"),
                      other=os.path.join(home, "Other"), runtime=os.path.join(top, "runtime"),
                      root=os.path.join(top, "root"))
        try:
            for folder in (session.photos, session.other, os.path.join(session.root, "var/run"),
                           os.path.join(session.root, "tmp")):
                os.makedirs(folder)
            os.makedirs(session.runtime, mode=0o700)
            with open(os.path.join(session.other, "other.txt"), "w") as f:
                f.write("outside")
        except BaseException:
            shutil.rmtree(top, ignore_errors=True)
            raise
        return session

    def environment(self, bundle, record_variable, record_path, drop=(), **extra):
        """The test's environment for the file manager and the module: the private
        home, the module's record at `record_path`, no inherited accessibility switches
        or Wayland display, the variables in `drop` removed and `extra` added."""
        env = dict(os.environ)
        for name in ("NO_AT_BRIDGE", "WAYLAND_DISPLAY", *drop):
            env.pop(name, None)
        env.update({
            "HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime, "MIRVANE_ROOT": self.root, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
            "MIRVANE_EXTENSION_BUNDLE": os.path.abspath(bundle), record_variable: record_path,
        })
        env.update(extra)
        return env

    def start_display(self, env, artefacts):
        """Xvfb on a free display, its name in `env` and in this process's environment
        (the accessibility clients run here), and made known to the services the
        session bus starts. The server picks its display itself (-displayfd) and
        writes its number once it takes clients: tests that run side by side never
        pick the same one."""
        read_end, write_end = os.pipe()
        with open(os.path.join(artefacts, "xvfb.log"), "w") as log:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=log,
                                    pass_fds=(write_end,))
        os.close(write_end)
        self.processes.append(xvfb)
        number = b""
        deadline = time.monotonic() + 45
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    break
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(read_end)
        display = number.strip().decode(errors="replace")
        if xvfb.poll() is not None or not display.isdigit():
            raise Failure("Xvfb did not start")
        env["DISPLAY"] = f":{display}"
        os.environ.update({k: env[k] for k in ("DISPLAY", "HOME", "XDG_RUNTIME_DIR")})
        run(["dbus-update-activation-environment", "DISPLAY=" + env["DISPLAY"], "HOME=" + self.home,
             "XDG_RUNTIME_DIR=" + self.runtime, "XDG_DATA_HOME=" + env["XDG_DATA_HOME"]], env)

    def start_wayland(self, env, artefacts):
        """A Wayland compositor (weston) on the session's X server, its socket in the
        session's runtime folder and named in `env`, and GTK pointed at it: the file
        manager then runs as a Wayland client, as GNOME and KDE sessions start it.
        (weston 10's headless back end has no seat: no keyboard, no pointer.)"""
        with open(os.path.join(artefacts, "weston.log"), "w") as log:
            weston = subprocess.Popen(["weston", "--backend=x11-backend.so", "--shell=kiosk-shell.so", "--socket=wayland-mirvane",
                                       "--idle-time=0", "--width=1280", "--height=800"],
                                      env=dict(env, WAYLAND_DISPLAY=""), stdout=log, stderr=subprocess.STDOUT,
                                      start_new_session=True)
        self.processes.append(weston)
        socket = os.path.join(self.runtime, "wayland-mirvane")
        wait_until("the Wayland compositor", lambda: weston.poll() is not None or os.path.exists(socket + ".lock")
                   and os.path.exists(socket))
        if weston.poll() is not None:
            raise Failure("weston did not start")
        env.update({"WAYLAND_DISPLAY": "wayland-mirvane", "GDK_BACKEND": "wayland"})
        run(["dbus-update-activation-environment", "WAYLAND_DISPLAY=wayland-mirvane"], env)

    def start_sync_app(self, program, env, artefacts, badges):
        """The stand-in sync application, syncing the synced folder, with `badges`
        (path -> badge) and MENU; stopped by stop()."""
        self.sync_app = SyncApp(program, env, open(os.path.join(artefacts, "sync-app.log"), "w"))
        self.sync_app("paths", [self.sync])
        for path, badge in badges.items():
            self.sync_app("status", path, badge)
        self.sync_app("menu", MENU)
        return self.sync_app

    def stop(self):
        """Releases and ends the sync application, stops the processes (each one's
        process group, as a file manager starts helpers) and removes the home."""
        if self.sync_app is not None:
            try:
                self.sync_app("release")
            except Exception:
                pass
            self.sync_app.close()
        for process in reversed(self.processes):
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except (ProcessLookupError, PermissionError):
                    process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.top, ignore_errors=True)


def failure_artefacts(artefacts, who, log_name):
    """After a failure: a screenshot of the screen, and where the record and the file
    manager's output are."""
    try:
        subprocess.run(["import", "-window", "root", os.path.join(artefacts, "failure.png")], timeout=30)
        print(f"screenshot: {os.path.join(artefacts, 'failure.png')}", file=sys.stderr)
    except Exception:
        pass
    print(f"record: {os.path.join(artefacts, 'record.jsonl')}; {who}'s output: "
          f"{os.path.join(artefacts, log_name)}", file=sys.stderr)


def report_failure(error, desktop, artefacts, who, log_name):
    """After a failure: what failed, the last accessibility query and the whole
    accessibility tree (a11y-tree.json), a screenshot, and where the record and the
    file manager's output are."""
    print(f"FAILED: {error}", file=sys.stderr)
    if desktop is not None:
        if getattr(desktop, "last_error", ""):
            print(f"last accessibility query: {desktop.last_error}", file=sys.stderr)
        try:
            path = os.path.join(artefacts, "a11y-tree.json")
            with open(path, "w") as f:
                json.dump(desktop.tree(), f, indent=1)
            print(f"accessibility tree: {path}", file=sys.stderr)
        except Exception:
            pass
    failure_artefacts(artefacts, who, log_name)


def check_nothing_asked_outside(sync_app, record, other, teller):
    """Nothing about the folder `other`, outside the synced one, reached the sync
    application (no badge, no menu asked), and the module told the file manager nothing
    of it: `teller` names who would have ("the module told Nautilus")."""
    time.sleep(1)  # let any (wrong) request reach the sync application
    asked = [call[0] for call in sync_app("calls", "getFileStatus:") + sync_app("calls", "getMenuWithTitleForFile:")]
    outside = [path for path in asked if path.startswith(other)]
    if outside:
        raise Failure(f"the sync application was asked about files outside the synced folder: {outside}")
    if [line for line in record.lines() if other in json.dumps(line)]:
        raise Failure(f"{teller} something about the folder outside the synced one")


def check_share_chosen(sync_app, record, path):
    """MENU's "Share link" chosen on `path`: the sync application is asked to perform
    it, on that item, and the module records the choice."""
    wait_until("performAction:method: at the sync application",
               lambda: sync_app("wait", "performAction:method:", 1, 0.5))
    action = sync_app("calls", "performAction:method:")[0]
    if action != [path, "1::share"]:
        raise Failure(f"the sync application was asked to perform {action}")
    record.wait("the choice in the record", event="chosen", title="Share link")


def kill_extension(record):
    """Kills the running extension and waits for its end in the record. Returns a
    check: whether it has been started again since (at most once a minute, which on
    a slow run may be at once)."""
    pid = record.find(event="extension", state="started")[-1]["pid"]
    os.kill(pid, signal.SIGKILL)
    record.wait("the extension's end in the record", event="extension", state="ended")

    def restarted():
        lines = record.lines()
        ended = max(i for i, line in enumerate(lines) if line.get("state") == "ended")
        return any(line.get("state") == "started" for line in lines[ended:])

    return restarted


# ---- the module's record ----

class Record:
    """What the module wrote to its record file, one JSON object a line."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def find(self, **fields):
        return [line for line in self.lines() if all(line.get(k) == v for k, v in fields.items())]

    def wait(self, what, timeout=45.0, **fields):
        return wait_until(what, lambda: self.find(**fields), timeout)


# ---- the accessibility tree's queries ----

class Desktop:
    """A file manager's accessibility tree, read by a helper process each time:
    `helper(stage, *extra)` is the command that runs the test's own script at one of
    its accessibility stages (a11y_stage). Counts the queries and their time."""

    queries = 0
    seconds = 0.0
    last_seconds = 0.0
    last_error = ""

    def __init__(self, env, helper):
        self.env = env
        self.helper = helper

    def tree(self):
        started = time.monotonic()
        result = subprocess.run(self.helper("a11y-dump"), env=self.env, capture_output=True, text=True, timeout=60)
        self.last_seconds = time.monotonic() - started
        self.queries += 1
        self.seconds += self.last_seconds
        self.last_error = result.stderr[-2000:] + result.stdout[:300]
        try:
            return json.loads(result.stdout) if result.returncode == 0 else None
        except ValueError:
            return None

    def nodes(self, role=None, name=None, tree=None):
        found = []
        stack = [tree or self.tree()]
        while stack:
            node = stack.pop()
            if node is None:
                continue
            if (role is None or node["role"] == role) and (name is None or node["name"] == name):
                found.append(node)
            stack.extend(reversed(node["children"]))
        return found

    @staticmethod
    def images_under(node):
        count = 0
        stack = [node]
        while stack:
            current = stack.pop()
            if current["role"] == "image" and current["name"] == "GtkImage":
                count += 1
            stack.extend(current["children"])
        return count

    def emblems(self, file_name):
        """Emblem images of each cell that shows `file_name` (one entry per cell)."""
        return [self.images_under(cell) for cell in self.nodes("table cell", file_name)]

    def shows(self, file_name, emblems):
        """Every cell that shows `file_name` (in any window) has `emblems` emblem images."""
        counts = self.emblems(file_name)
        return bool(counts) and all(count == emblems for count in counts)

    def click(self, node):
        subprocess.run(self.helper("a11y-click", "--node", json.dumps(node["path"])), env=self.env,
                       capture_output=True, timeout=60)


# ---- the stages ----
#
# A test's script runs itself again for each stage, with its own arguments: "outer"
# (checks, then a private mount namespace), "namespace" (the module's folder over
# the file manager's extension folder, then a private D-Bus session), "session"
# (the test), and the accessibility helpers "a11y-dump" and "a11y-click".

STAGES = ["outer", "namespace", "session", "a11y-dump", "a11y-click"]


def add_stage_arguments(parser):
    parser.add_argument("--node", help=argparse.SUPPRESS)
    parser.add_argument("--stage", default="outer", choices=STAGES, help=argparse.SUPPRESS)


def passed_on(script, args, stage, *extra):
    """The command that runs `script` at `stage` with the arguments it was given."""
    command = [sys.executable, os.path.abspath(script), "--stage", stage]
    for name, value in vars(args).items():
        if name not in ("stage", "node") and value is not None:
            command += ["--" + name.replace("_", "-"), str(value)]
    return command + list(extra)


def check_tools(*tools):
    """Skips the test unless every program of `tools` (and of COMMON_TOOLS) is on PATH
    and the AT-SPI bindings load."""
    for tool in (*tools, *COMMON_TOOLS):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/setup installs it)")
    try:
        atspi()
    except (ImportError, ValueError) as e:
        skip(f"the AT-SPI bindings cannot be loaded ({e}); scripts/setup installs gir1.2-atspi-2.0")


def fresh_artefacts(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def module_over_extension_folder(script, args, who, pkg_config, variable):
    """Stage "outer" of a file manager that loads its modules from one folder: the
    folder pkg-config names, over which the "namespace" stage bind-mounts the
    module's own folder in a private mount namespace (which needs root rights)."""
    if os.geteuid() != 0:
        skip(f"bind-mounting the module over {who}'s extension folder needs root rights")
    extension_dir = subprocess.run(["pkg-config", f"--variable={variable}", pkg_config],
                                   capture_output=True, text=True).stdout.strip()
    if not extension_dir:
        skip(f"{who}'s extension folder is unknown ({pkg_config} has no {variable})")
    os.makedirs(extension_dir, exist_ok=True)
    fresh_artefacts(args.artefacts)
    os.environ["MIRVANE_FM_EXTENSION_DIR"] = extension_dir
    return subprocess.run(["unshare", "-m", "--propagation", "private",
                           *passed_on(script, args, "namespace")]).returncode


SYSTEM_ICON_THEME = "/usr/share/icons/hicolor"


def private_icon_theme():
    """In the private mount namespace of a file manager's test, the system's fallback
    icon theme as it stands now, in memory, in place of the live one. The package's
    test installs and purges the package's own emblems there (same names as the
    module's) while the other tests run; a theme that changes under a file manager
    that has read it leaves it with icons it can no longer load, and the emblems of
    the module's own folder, later on the theme's search path, are never drawn. The
    package's emblems and the theme's cache are left out of the copy, so that what
    the file manager finds is only the module's and the directories as they are."""
    if not os.path.isdir(SYSTEM_ICON_THEME):
        return
    staging = tempfile.mkdtemp(prefix="mirvane-icon-theme-")
    try:
        shutil.copytree(SYSTEM_ICON_THEME, os.path.join(staging, "hicolor"), symlinks=True,
                        ignore=lambda folder, names: [name for name in names if name.startswith("emblem-mirvane-")
                                                      or name == "icon-theme.cache"])
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", SYSTEM_ICON_THEME], check=True)
        shutil.copytree(os.path.join(staging, "hicolor"), SYSTEM_ICON_THEME, symlinks=True, dirs_exist_ok=True)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def module_namespace(script, args):
    """Stage "namespace": the module's folder over the file manager's and a private
    icon theme, then a private D-Bus session for the "session" stage."""
    extension_dir = os.environ.pop("MIRVANE_FM_EXTENSION_DIR")
    subprocess.run(["mount", "--bind", os.path.dirname(os.path.abspath(args.module)), extension_dir], check=True)
    private_icon_theme()
    os.execvp("dbus-run-session", ["dbus-run-session", "--", *passed_on(script, args, "session")])


def run_stages(args, outer, namespace, session, application, shown="VISIBLE", child_limit=None):
    """Runs the stage `args.stage` names; `application(Atspi)` finds the file manager
    on the accessibility bus, and `shown` and `child_limit` say which of its nodes
    the helpers read (see dump_tree)."""
    if args.stage in ("a11y-dump", "a11y-click"):
        return a11y_stage(args, application, shown, child_limit)
    return {"outer": outer, "namespace": namespace, "session": session}[args.stage](args)
