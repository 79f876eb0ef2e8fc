#!/usr/bin/env python3
"""Nemo (Cinnamon) or Caja (MATE) with the Mirvane module, headless, as the GNOME
Files test runs Nautilus (on the same library): Xvfb, a private D-Bus session, a
private home, the module bind-mounted over the file manager's extension folder in a
private mount namespace. The stand-in sync application syncs one folder with files
in the three states.

Checked from the module's record, the accessibility tree and the screen's pixels:
  - each file of the synced folder shows the emblem of its badge (the emblem's
    colour is drawn on the file's icon), a file outside it none;
  - the context menu of a file is the extension's menu (entry, submenu, separator,
    order), and choosing an item reaches the sync application;
  - a badge the sync application refreshes shows on the open window unprompted;
  - a menu too large to show has no entry in the context menu, and the window answers;
  - with the sync application hung, a new window still comes up and answers, and
    its files show no emblem until the answers come;
  - an extension that dies takes its emblems with it and leaves the window working.
Screenshots are kept in the artefacts folder (their paths are printed).

Exit status 0 passed, 1 failed, 77 skipped (what is missing is printed).
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from file_manager_session import (  # noqa: E402
    MENU, SEPARATOR_LABEL, Desktop as TreeQueries, Failure, Record, Session, Steps, add_stage_arguments,
    check_nothing_asked_outside, check_share_chosen,
    check_tools, find_application, kill_extension, module_namespace, module_over_extension_folder, passed_on,
    report_failure, run, run_stages, wait_until, write_files)

# What differs between the two file managers.
FILE_MANAGERS = {
    "nemo": {
        "program": "nemo", "pkg-config": "libnemo-extension", "record": "MIRVANE_NEMO_RECORD",
        "start": ["nemo", "--no-desktop"], "application": "nemo", "settings": "org/nemo",
        "bus-name": "org.Nemo", "actions-path": "/org/Nemo",
    },
    "caja": {
        "program": "caja", "pkg-config": "libcaja-extension", "record": "MIRVANE_CAJA_RECORD",
        "start": ["caja", "--no-desktop"], "application": "caja", "settings": "org/mate/caja",
        "bus-name": "org.mate.Caja", "actions-path": "/org/mate/Caja",
    },
}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--file-manager", required=True, choices=sorted(FILE_MANAGERS))
    parser.add_argument("--module", required=True, help="the built module (libnemo-mirvane.so, libcaja-mirvane.so)")
    parser.add_argument("--bundle", required=True, help="the extension bundle (.appex)")
    parser.add_argument("--sync-app", required=True, help="the stand-in sync application program")
    parser.add_argument("--artefacts", required=True, help="folder for screenshots and logs (emptied first)")
    add_stage_arguments(parser)
    return parser.parse_args()


# ---- stages 1 and 2: checks, a private mount namespace, a private D-Bus session ----

def outer(args):
    fm = FILE_MANAGERS[args.file_manager]
    check_tools(fm["program"], "gdbus", "convert")
    return module_over_extension_folder(__file__, args, fm["program"], fm["pkg-config"], "extensiondir")


def namespace(args):
    module_namespace(__file__, args)


# ---- the accessibility tree, read by a fresh process each time ----

def application_of(args):
    name = FILE_MANAGERS[args.file_manager]["application"]
    return lambda Atspi: find_application(Atspi, lambda found: found.lower() == name)


class Desktop(TreeQueries):
    """The file manager's accessibility tree."""

    def __init__(self, env, args):
        super().__init__(env, lambda stage, *extra: passed_on(__file__, args, stage, *extra))

    def files(self, name):
        """The rows that show the file `name` in a folder's list view, each as its name
        cell with "row": the box from the view's left edge to the name's end (the
        icon, its emblems and the name)."""
        tree = self.tree()
        tables = [node for node in self.nodes("tree table", tree=tree) if node["box"]]
        rows = []
        for cell in self.nodes("table cell", name, tree=tree):
            if not cell["box"] or cell["box"][2] <= 0:
                continue
            x, y, width, height = cell["box"]
            left = max((table["box"][0] for table in tables
                        if table["box"][0] <= x < table["box"][0] + table["box"][2]
                        and table["box"][1] <= y < table["box"][1] + table["box"][3]), default=None)
            if left is not None:
                rows.append(dict(cell, row=[left, y, x + width - left, height]))
        return rows


# ---- pixels ----

def colour_of(png):
    """The most frequent opaque, coloured (not grey) colour of an image."""
    result = subprocess.run(["convert", png, "-format", "%c", "histogram:info:-"], capture_output=True, text=True,
                            check=True)
    best = None
    for line in result.stdout.splitlines():
        count, _, rest = line.strip().partition(":")
        try:
            values = [int(float(v)) for v in rest.split("(")[1].split(")")[0].split(",")]
        except (IndexError, ValueError):
            continue
        r, g, b = values[:3]
        alpha = values[3] if len(values) > 3 else 255
        if alpha < 250 or max(r, g, b) - min(r, g, b) < 60:
            continue
        if best is None or int(count) > best[0]:
            best = (int(count), (r, g, b))
    if best is None:
        raise Failure(f"the emblem {png} has no colour to look for")
    return best[1]


def box_inside(inner, outer):
    """Whether the screen box `inner` ([x, y, width, height]) lies wholly in `outer`."""
    return (inner[0] >= outer[0] and inner[1] >= outer[1] and inner[0] + inner[2] <= outer[0] + outer[2]
            and inner[1] + inner[3] <= outer[1] + outer[3])


def pixels_of(screenshot, box, colour, tolerance=40):
    """How many pixels of `box` (x, y, width, height) in the screenshot are near `colour`."""
    x, y, width, height = box
    result = subprocess.run(["convert", screenshot, "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                             "-format", "%c", "histogram:info:-"], capture_output=True, text=True, check=True)
    near = 0
    for line in result.stdout.splitlines():
        count, _, rest = line.strip().partition(":")
        try:
            r, g, b = [int(float(v)) for v in rest.split("(")[1].split(")")[0].split(",")][:3]
        except (IndexError, ValueError):
            continue
        if abs(r - colour[0]) + abs(g - colour[1]) + abs(b - colour[2]) <= tolerance:
            near += int(count)
    return near


# ---- stage 3: the test ----

def session(args):
    fm = FILE_MANAGERS[args.file_manager]
    name = args.file_manager
    artefacts = os.path.abspath(args.artefacts)
    fm_session = Session.make(name)
    processes = fm_session.processes
    sync_app = None
    desktop = None
    steps = Steps(name)
    try:
        with steps("the session starts"):
            # -- 0. The session: the stand-in sync application, the list view's settings.
            home, sync, photos, other = fm_session.home, fm_session.sync, fm_session.photos, fm_session.other
            files = {"notes.txt": "SYNCED", "broken.txt": "ERROR", "photos": "SYNCING"}
            write_files(sync, "notes.txt", "broken.txt")
            # The files of the hang are made only then: the file manager may look into a
            # folder it lists (to count its items, say) and ask about its files early.
            later = os.path.join(sync, "later")

            # The list view, whose rows the accessibility tree places on the screen (the
            # icon view's do not), with icons large enough to show their emblems.
            settings = os.path.join(home, ".config/glib-2.0/settings")
            os.makedirs(settings)
            with open(os.path.join(settings, "keyfile"), "w") as f:
                f.write(f"[{fm['settings']}/preferences]\ndefault-folder-viewer='list-view'\n"
                        f"[{fm['settings']}/list-view]\ndefault-zoom-level='large'\n")
            record_path = os.path.join(artefacts, "record.jsonl")
            env = fm_session.environment(args.bundle, fm["record"], record_path,
                                         drop=("GTK_A11Y",),
                                         GDK_BACKEND="x11", GSETTINGS_BACKEND="keyfile")
            fm_session.start_display(env, artefacts)

            badges = {os.path.join(sync, name): badge for name, badge in files.items()}
            badges.update({os.path.join(later, name): "SYNCED" for name in ("a.jpg", "b.jpg")})
            sync_app = fm_session.start_sync_app(args.sync_app, env, artefacts, badges)

            desktop = Desktop(env, args)
            record = Record(record_path)
            log_path = os.path.join(artefacts, f"{name}.log")
            log = open(log_path, "w")

            def window_answers():
                """The window's main loop answers a D-Bus call (a frozen one does not)."""
                result = run(["gdbus", "call", "--timeout", "5", "--session", "--dest", fm["bus-name"],
                              "--object-path", fm["actions-path"], "--method", "org.gtk.Actions.List"], env)
                return result.returncode == 0

            def open_window(folder):
                processes.append(subprocess.Popen([*fm["start"], folder], env=env, stdout=log, stderr=subprocess.STDOUT,
                                                  start_new_session=True))

            shots = {"count": 0}

            def screenshot(title):
                shots["count"] += 1
                path = os.path.join(artefacts, f"{name}-{shots['count']}-{title}.png")
                subprocess.run(["import", "-window", "root", path], env=env, check=True, timeout=30)
                print(f"screenshot: {path}")
                return path

            colours = {}

            def emblem_colour(emblem):
                if emblem not in colours:
                    made = record.find(event="badge-image", emblem=emblem, written=True)
                    if not made:
                        raise Failure(f"no emblem file was made for {emblem}")
                    colours[emblem] = colour_of(os.path.join(made[-1]["folder"], "hicolor/128x128/emblems",
                                                             f"emblem-{emblem}.png"))
                return colours[emblem]

            def shows(file_name, emblem, path=None):
                """The file's icon on the screen has (emblem) or has none of (None) the emblems' colours."""
                nodes = desktop.files(file_name)
                if not nodes:
                    return False
                shot = path or os.path.join(artefacts, "probe.png")
                subprocess.run(["import", "-window", "root", shot], env=env, check=True, timeout=30)
                for node in nodes:
                    if emblem is None:
                        if any(pixels_of(shot, node["row"], emblem_colour(e)) >= 12 for e in colours):
                            return False
                    elif pixels_of(shot, node["row"], emblem_colour(emblem)) < 12:
                        return False
                return True

            def emblem_recorded(path, emblem):
                return record.find(event="emblem", path=path, emblem=emblem)

        with steps("emblems"):
            # -- 1. Emblems: from the record, then on the screen.
            open_window(sync)
            wait_until(f"the {name} window", lambda: desktop.files("notes.txt"), timeout=90)
            expected = {"notes.txt": "mirvane-synced", "broken.txt": "mirvane-error", "photos": "mirvane-syncing"}
            record.wait("the extension to start", event="extension", state="started")
            record.wait("the observed folder", event="observe", path=sync)
            for file_name, emblem in expected.items():
                wait_until(f"the emblem {emblem} on {file_name}",
                           lambda: emblem_recorded(os.path.join(sync, file_name), emblem))
            for file_name, emblem in expected.items():
                wait_until(f"the emblem {emblem} shown on {file_name}", lambda: shows(file_name, emblem))
            screenshot("emblems")

        with steps("the context menu of a file"):
            # -- 2. The context menu of a file: the extension's menu, and a choice.
            notes = os.path.join(sync, "notes.txt")
            x, y = desktop.files("notes.txt")[0]["centre"]
            # A right-click on a file not selected before selects it and opens its menu at
            # once: that first menu shows the extension's entry, as the module waits a
            # moment for a menu the extension has not given yet (the file manager builds
            # the menu once, as it opens).
            run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env)
            # (an item with a submenu is a "menu" to GTK 3's accessibility)
            top_entry = wait_until("the menu entry Mirvane on the first right-click", lambda: [
                node for node in desktop.nodes(name="Mirvane") if node["role"] in ("menu", "menu item")])
            # ...and in full view, not below a scroll arrow of a menu laid out before the
            # entry came: its box lies inside the popup window that holds it.
            popup = [node for node in desktop.nodes()
                     if node["path"] == top_entry[0]["path"][:1] and node["box"]][:1]
            if not popup or not box_inside(top_entry[0]["box"], popup[0]["box"]):
                raise Failure(f"the entry Mirvane {top_entry[0]['box']} is not in full view in its menu "
                              f"{popup[0]['box'] if popup else None}")
            expected_entries = [{"title": "Mirvane", "submenu": [{"title": "Share link"}, "---",
                                                                 {"title": "Open in browser"}]}]
            if not [line for line in record.find(event="menu", kind="items", selection=[notes])
                    if line["entries"] == expected_entries]:
                raise Failure(f"the record has not the file menu {expected_entries}")
            desktop.click(top_entry[0])
            wait_until("the submenu", lambda: desktop.nodes("menu item", "Share link"))
            submenu = [node for node in desktop.nodes() if node["role"] in ("menu item", "separator")]
            labels = [node["name"] if node["role"] == "menu item" else "---" for node in submenu]
            start = labels.index("Share link")
            separator = "---" if name == "nemo" else SEPARATOR_LABEL
            if labels[start:start + 3] != ["Share link", separator, "Open in browser"]:
                raise Failure(f"the submenu shows {labels[start:start + 3]} (all items: {labels})")
            screenshot("menu")
            desktop.click(desktop.nodes("menu item", "Share link")[0])
            check_share_chosen(sync_app, record, notes)
            run(["xdotool", "key", "Escape"], env)

        with steps("a refresh shows on the open window"):
            # -- 3. A refresh by the sync application shows on the open window unprompted.
            sync_app("refresh", {notes: "ERROR", os.path.join(other, "other.txt"): "SYNCED"})
            wait_until("the refreshed emblem", lambda: emblem_recorded(notes, "mirvane-error"))
            wait_until("the refreshed emblem shown", lambda: shows("notes.txt", "mirvane-error"))
            screenshot("refreshed")

        with steps("a menu too large to show"):
            # -- 3b. A menu too large to show, from the real extension (4,095 items of
            # 250-byte titles: 1.6 MiB as the host counts, past its 1 MiB): the host
            # refuses it before the module builds anything on the window's thread, so
            # the file's menu opens without the extension's entry, and the window answers.
            broken = os.path.join(sync, "broken.txt")
            large = {"menu_title": "Mirvane"}
            large.update({f"{i}::item": f"{i} " + "m" * 250 for i in range(4095)})
            sync_app("menu", large)

            def refused_menu():
                return [line for line in record.find(event="menu-ready", menu=False)
                        if line["request"].get("selection") == [broken]]
            x, y = desktop.files("broken.txt")[0]["centre"]
            run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env)
            run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env)
            wait_until("the extension's answer to the large menu", refused_menu)
            run(["xdotool", "key", "Escape"], env)
            run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env)
            wait_until("the file's context menu", lambda: desktop.nodes("menu item"), timeout=30)
            if [node for node in desktop.nodes(name="Mirvane") if node["role"] in ("menu", "menu item")]:
                raise Failure("the file's context menu shows the entry of a menu too large to show")
            if not window_answers():
                raise Failure(f"the {name} window does not answer after a menu too large to show")
            run(["xdotool", "key", "Escape"], env)
            with open(log_path) as f:
                if "too large to show" not in f.read():
                    raise Failure("the refused menu is not in the log")
            sync_app("menu", MENU)

        with steps("outside the synced folder"):
            # -- 4. Outside the synced folder: no emblem, no menu, no request.
            open_window(other)
            wait_until("the Other folder's window", lambda: desktop.files("other.txt"), timeout=60)
            check_nothing_asked_outside(sync_app, record, other, f"the module told {name}")
            if not shows("other.txt", None, screenshot("outside")):
                raise Failure("other.txt shows an emblem's colour")

        with steps("a hung sync application"):
            # -- 5. A hung sync application: a new window comes up and answers, emblems wait.
            sync_app("hold", "getFileStatus:")
            before = len(sync_app("calls", "getFileStatus:"))
            os.makedirs(later)
            for file_name in ("a.jpg", "b.jpg"):
                with open(os.path.join(later, file_name), "w") as f:
                    f.write(file_name)
            open_window(later)
            wait_until("the new folder shown", lambda: desktop.files("a.jpg") and desktop.files("b.jpg"), timeout=60)
            wait_until("a badge request held by the sync application",
                       lambda: len(sync_app("calls", "getFileStatus:")) > before)
            if not window_answers():
                raise Failure(f"the {name} window does not answer while the sync application hangs")
            for file_name in ("a.jpg", "b.jpg"):
                if record.find(event="emblem", path=os.path.join(later, file_name)):
                    raise Failure(f"{file_name} has an emblem before the sync application answered")
            if not all(shows(file_name, None) for file_name in ("a.jpg", "b.jpg")):
                raise Failure("a photo shows an emblem's colour before the sync application answered")
            sync_app("release")
            for file_name in ("a.jpg", "b.jpg"):
                wait_until(f"the emblem of {file_name} once answered",
                           lambda: emblem_recorded(os.path.join(later, file_name), "mirvane-synced"))
                wait_until(f"the emblem of {file_name} shown", lambda: shows(file_name, "mirvane-synced"))
            screenshot("after-hang")

        with steps("an extension that dies"):
            # -- 6. An extension that dies: its emblems go (until it is started again, at
            # most once a minute: on a slow run that may be at once), the window goes on.
            restarted = kill_extension(record)

            wait_until("the emblems gone", lambda: restarted() or shows("b.jpg", None))
            if not window_answers():
                raise Failure(f"the {name} window does not answer after the extension died")
            screenshot("extension-gone")
            with open(log_path) as f:
                if "is gone" not in f.read():
                    raise Failure("the extension's end is not in the log")

        steps.passed()
        return 0
    except Failure as e:
        report_failure(e, desktop, artefacts, name, name + ".log")
        return 1
    finally:
        fm_session.stop()


def main():
    args = parse_arguments()
    # GTK 3 keeps hidden menus and windows in the tree: only what is showing.
    return run_stages(args, outer, namespace, session, application_of(args), shown="SHOWING", child_limit=500)


if __name__ == "__main__":
    sys.exit(main())
