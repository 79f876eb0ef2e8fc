#!/usr/bin/env python3
"""Thunar (Xfce) with the Mirvane module, headless: Xvfb, a private D-Bus session, a
private home, and the module's folder bind-mounted over Thunar's extension folder in
a private mount namespace (Debian's thunarx reads no THUNARX_DIRS), so nothing
outside the test changes. The stand-in sync application syncs one folder.

Checked from the module's record, the accessibility tree, screenshots, the sync
application and the user's metadata store:
  - each file of the synced folder shows the emblem of its badge (the icons drawn
    apart), a file without a badge and one outside the synced folder none;
  - a badge the sync application refreshes is drawn on the open window unprompted;
  - an emblem of the module's found in the metadata store is taken out there, the
    user's own emblem kept, and the store never holds one at the end;
  - the folder a window shows is the observed folder, and one outside the synced
    folder is not;
  - the context menu of a file and of a folder's background holds the extension's
    menu (entry, submenu, separator, order), and choosing an item reaches the sync
    application with the file's path and the item's key;
  - with the sync application hung, the window still opens its menus (with the
    extension's last menu, whose choice reaches the sync application for the right
    file once it answers) and a folder, whose files get their emblems once it answers;
  - nothing about a folder outside the synced one reaches the sync application;
  - an extension that dies takes its emblems with it and leaves the window working,
    and its end is in the log.
Screenshots of the window are kept in the artefacts folder (their paths are printed).

Exit status 0 passed, 1 failed, 77 skipped (what is missing is printed).
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from file_manager_session import (  # noqa: E402
    SEPARATOR_LABEL, Desktop as TreeQueries, Failure, Record, Session, Steps, add_stage_arguments, check_tools,
    find_application, kill_extension, module_namespace, module_over_extension_folder, passed_on, report_failure, run,
    run_stages, wait_until, write_files)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", required=True, help="the built module (thunar-mirvane.so)")
    parser.add_argument("--bundle", required=True, help="the extension bundle (.appex)")
    parser.add_argument("--sync-app", required=True, help="the stand-in sync application program")
    parser.add_argument("--artefacts", required=True, help="folder for screenshots and logs (emptied first)")
    add_stage_arguments(parser)
    return parser.parse_args()


# ---- stages 1 and 2: checks, a private mount namespace, a private D-Bus session ----
# (Debian's thunarx reads no THUNARX_DIRS: the module's folder goes over Thunar's own.)

def outer(args):
    check_tools("thunar", "gdbus")
    return module_over_extension_folder(__file__, args, "Thunar", "thunarx-3", "extensionsdir")


def namespace(args):
    module_namespace(__file__, args)


# ---- the accessibility tree, read by a fresh process each time ----

def thunar_application(Atspi):
    return find_application(Atspi, lambda name: name.lower() == "thunar")


class Desktop(TreeQueries):
    """Thunar's accessibility tree, by this script's own helper stages."""

    def __init__(self, env, args):
        super().__init__(env, lambda stage, *extra: passed_on(__file__, args, stage, *extra))

    def popups(self):
        """The open menus: windows of their own beside Thunar's frames."""
        tree = self.tree()
        return [child for child in (tree or {"children": []})["children"] if child["role"] == "window"]

    def menu_labels(self):
        return [node["name"] for node in self.nodes("menu item")]


# ---- stage 3: the test ----

def session(args):
    artefacts = os.path.abspath(args.artefacts)
    fm_session = Session.make("thunar")
    processes = fm_session.processes
    sync_app = None
    desktop = None
    steps = Steps("thunar")
    try:
        with steps("the session starts"):
            # -- 0. The session: the stand-in sync application and Thunar's window.
            home, sync, photos, other = fm_session.home, fm_session.sync, fm_session.photos, fm_session.other
            write_files(sync, "notes.txt", "broken.txt", "plain.txt")
            write_files(photos, "a.jpg", "b.jpg")
            # The list view: its rows are cells of the accessibility tree, with their places
            # on the screen (the icon view's items are not).
            settings = os.path.join(home, ".config/xfce4/xfconf/xfce-perchannel-xml")
            os.makedirs(settings)
            with open(os.path.join(settings, "thunar.xml"), "w") as f:
                f.write('<?xml version="1.0" encoding="UTF-8"?>\n<channel name="thunar" version="1.0">\n'
                        '  <property name="default-view" type="string" value="ThunarDetailsView"/>\n'
                        '  <property name="last-view" type="string" value="ThunarDetailsView"/>\n</channel>\n')

            record_path = os.path.join(artefacts, "record.jsonl")
            env = fm_session.environment(args.bundle, "MIRVANE_THUNAR_RECORD", record_path, drop=("GTK_A11Y",),
                                         GDK_BACKEND="x11", GTK_MODULES="gail:atk-bridge")
            fm_session.start_display(env, artefacts)

            files = {"notes.txt": "SYNCED", "broken.txt": "ERROR", "photos": "SYNCING"}
            badges = {os.path.join(sync, name): badge for name, badge in files.items()}
            badges.update({os.path.join(photos, name): "SYNCED" for name in ("a.jpg", "b.jpg")})
            sync_app = fm_session.start_sync_app(args.sync_app, env, artefacts, badges)

            desktop = Desktop(env, args)
            record = Record(record_path)
            thunar_log_path = os.path.join(artefacts, "thunar.log")
            thunar_log = open(thunar_log_path, "w")

            def frame_up(title):
                return any(node["name"].startswith(title) for node in desktop.nodes("frame"))

            thunar = subprocess.Popen(["thunar", sync], env=env, stdout=thunar_log, stderr=subprocess.STDOUT,
                                      start_new_session=True)
            processes.append(thunar)
            wait_until("the Thunar window", lambda: frame_up("Mirvane"), timeout=60)

            def screenshot(name):
                path = os.path.join(artefacts, name)
                subprocess.run(["import", "-window", "root", path], env=env, check=True, timeout=30)
                print(f"screenshot: {path}")
                return path

            def icon_pixels(shot, name):
                """The pixels of the icon (with its emblems) on the row of `name`."""
                row = wait_until(f"the {name} row", lambda: [
                    node for node in desktop.nodes("table cell")
                    if any(child["name"] == name for child in node["children"])])[0]
                x, y = row["children"][0]["centre"]
                return subprocess.run(["convert", shot, "-crop", f"24x24+{x - 12}+{y - 12}", "+repage", "rgb:-"],
                                      capture_output=True, check=True, timeout=30).stdout

            def close_menus():
                run(["xdotool", "key", "Escape", "key", "Escape"], env)
                wait_until("the menus closed", lambda: not desktop.popups(), timeout=20)

            def cell(name):
                return wait_until(f"the {name} row", lambda: desktop.nodes("table cell", name))[0]

            def click(name, button):
                x, y = cell(name)["centre"]
                run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], env)

            def entry():
                """The extension's entry in the open menu (a submenu: the role "menu")."""
                return desktop.nodes("menu", "Mirvane")

            def submenu_shown():
                desktop.click(wait_until("the menu entry Mirvane", entry)[0])
                wait_until("the submenu", lambda: desktop.nodes("menu item", "Share link"))
                labels = desktop.menu_labels()
                wanted = ["Share link", SEPARATOR_LABEL, "Open in browser"]
                shown = [label for label in labels if label in wanted]
                if shown != wanted:
                    raise Failure(f"the submenu shows {shown}, not {wanted} (all items: {labels})")

            def performed(count):
                wait_until(f"performAction:method: number {count} at the sync application",
                           lambda: sync_app("wait", "performAction:method:", count, 0.5))
                return sync_app("calls", "performAction:method:")[count - 1]

        with steps("the extension starts and the shown folder is observed"):
            # -- 1. The extension starts, and the shown folder is observed.
            record.wait("the extension to start", event="extension", state="started")
            record.wait("the observed folder", event="observe", path=sync)
            expected = {"notes.txt": "emblem-mirvane-synced", "broken.txt": "emblem-mirvane-error",
                        "photos": "emblem-mirvane-syncing"}
            for name, emblem in expected.items():
                record.wait(f"the emblem {emblem} on {name}", event="emblem", path=os.path.join(sync, name), emblem=emblem)
            # Thunar draws them: the icons of the three text files (no row selected) differ
            # by their emblems, and a file without a badge has none.
            shot = screenshot("thunar-emblems.png")
            icons = {name: icon_pixels(shot, name) for name in ("notes.txt", "broken.txt", "plain.txt")}
            if len(set(icons.values())) != 3:
                raise Failure("the emblems of notes.txt (synced), broken.txt (error) and plain.txt (none) "
                              "are not drawn apart")
            if record.find(event="emblem", path=os.path.join(sync, "plain.txt")):
                raise Failure("plain.txt, which has no badge, was given an emblem")

        with steps("a refresh shows on the open window"):
            # -- 1a. A refresh by the sync application shows on the open window unprompted;
            # one for a file outside the synced folder shows nowhere.
            notes = os.path.join(sync, "notes.txt")
            other_file = os.path.join(other, "other.txt")
            # (The sync application answers what it refreshes: the badge asked for anew is
            # the refreshed one.)
            sync_app("status", notes, "ERROR")
            sync_app("refresh", {notes: "ERROR", other_file: "SYNCED"})
            record.wait("the refreshed emblem", event="emblem", path=notes, emblem="emblem-mirvane-error")

            def drawn_alike():
                shot = screenshot("thunar-refreshed.png")
                return icon_pixels(shot, "notes.txt") == icon_pixels(shot, "broken.txt")

            wait_until("the refreshed emblem drawn", drawn_alike, timeout=20)
            sync_app("status", notes, "SYNCED")
            sync_app("refresh", {notes: "SYNCED"})
            record.wait("the emblem refreshed back", event="emblem", path=notes, emblem="emblem-mirvane-synced")

        with steps("the module's emblems stay out of the metadata store"):
            # -- 1b. An emblem of the module's found in the user's metadata store (Thunar's
            # emblem chooser stores every emblem a file shows) is taken out there as Thunar
            # reads the file anew; the user's own emblem stays.
            plain = os.path.join(sync, "plain.txt")
            run(["gio", "set", "-t", "stringv", plain, "metadata::emblems", "emblem-mirvane-error", "emblem-important"],
                env)
            os.utime(plain)
            record.wait("the stored emblem taken out", event="store-cleaned", path=plain)

            def stored_emblems():
                return run(["gio", "info", "-a", "metadata::emblems", plain], env).stdout

            wait_until("the store without the module's emblem", lambda: "emblem-mirvane" not in stored_emblems()
                       and "emblem-important" in stored_emblems(), timeout=20)

        with steps("the context menu of a file"):
            # -- 2. The context menu of a file: the extension's menu, and a choice. The
            # module asks for the selection's menu ahead, as the selection changes.
            expected_entries = [{"title": "Mirvane", "submenu": [{"title": "Share link"}, "---",
                                                                 {"title": "Open in browser"}]}]
            click("notes.txt", 1)
            record.wait("the selection's menu asked for ahead", event="menu-ready", menu=True,
                        request={"kind": "items", "target": sync, "selection": [notes]})
            click("notes.txt", 3)
            wait_until("the file menu in the record", lambda: [
                line for line in record.find(event="menu", kind="items", selection=[notes])
                if line["entries"] == expected_entries and not line.get("earlier")])
            submenu_shown()
            screenshot("thunar-menu.png")
            desktop.click(desktop.nodes("menu item", "Share link")[0])
            if performed(1) != [notes, "1::share"]:
                raise Failure(f"the sync application was asked to perform {performed(1)}")
            record.wait("the choice in the record", event="chosen", title="Share link")

        with steps("the folder's background menu"):
            # -- 3. The folder's background menu (below the rows).
            x, y = cell("notes.txt")["centre"]
            run(["xdotool", "mousemove", str(x), str(y + 150), "click", "1", "click", "3"], env)
            wait_until("the background menu's entry", entry)
            background = record.find(event="menu", kind="container", target=sync)
            if not background or background[-1]["entries"] != expected_entries:
                raise Failure(f"the folder's background menu is not the extension's: {background[-1:]}")
            screenshot("thunar-background-menu.png")
            close_menus()

        with steps("a hung sync application: a menu at once"):
            # -- 4. A hung sync application: a right click on a file not yet selected
            # opens Thunar's menu at once, with the extension's last menu; the item chosen
            # reaches the sync application for that file once it answers.
            sync_app("hold", "getMenuWithTitleForFile:")
            broken = os.path.join(sync, "broken.txt")
            click("broken.txt", 3)
            wait_until("the menu while the sync application hangs", entry, timeout=20)
            if not record.find(event="menu", kind="items", selection=[broken], earlier=True):
                raise Failure("the menu of broken.txt was not the extension's last one")
            submenu_shown()
            screenshot("thunar-hung.png")
            desktop.click(desktop.nodes("menu item", "Open in browser")[0])
            wait_until("the window answering while the sync application hangs", lambda: desktop.tree() is not None
                       and desktop.last_seconds < 5, timeout=20)
            sync_app("release")
            if performed(2) != [broken, "3::open"]:
                raise Failure(f"the sync application was asked to perform {performed(2)}")

        with steps("a hung sync application holds back only the badges"):
            # -- 4a. A hung sync application holds back the badges, not the window: the
            # photos folder opens, its files show no emblem until the answers come.
            sync_app("hold", "getFileStatus:")
            before = len(sync_app("calls", "getFileStatus:"))
            run(["xdotool", "key", "Escape"], env)
            x, y = cell("photos")["centre"]
            run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2", "1"], env)
            cell("a.jpg")
            cell("b.jpg")
            wait_until("a badge request held by the sync application",
                       lambda: len(sync_app("calls", "getFileStatus:")) > before)
            for name in ("a.jpg", "b.jpg"):
                if record.find(event="emblem", path=os.path.join(photos, name)):
                    raise Failure(f"{name} has an emblem before the sync application answered")
            sync_app("release")
            for name in ("a.jpg", "b.jpg"):
                record.wait(f"the emblem of {name} once answered", event="emblem", path=os.path.join(photos, name),
                            emblem="emblem-mirvane-synced")
            screenshot("thunar-after-hang.png")
            run(["xdotool", "key", "alt+Up"], env)
            cell("notes.txt")

        with steps("outside the synced folder"):
            # -- 5. Outside the synced folder: no menu, no emblem, no request, not observed.
            x, y = cell("notes.txt")["centre"]
            run(["xdotool", "mousemove", str(x), str(y), "key", "ctrl+l", "type", other], env)
            run(["xdotool", "key", "Return"], env)
            cell("other.txt")
            record.wait("the synced folder no longer observed", event="end-observe", path=sync)
            click("other.txt", 1)
            click("other.txt", 3)
            wait_until("Thunar's own menu on other.txt", lambda: desktop.nodes("menu item", "Properties..."))
            time.sleep(1)  # let any (wrong) request reach the sync application
            if entry():
                raise Failure("the menu of a file outside the synced folder holds the extension's entry")
            screenshot("thunar-outside.png")
            asked = [call[0] for call in sync_app("calls", "getMenuWithTitleForFile:")]
            outside = [path for path in asked if path.startswith(other)]
            if outside:
                raise Failure(f"the sync application was asked about files outside the synced folder: {outside}")
            if record.find(event="observe", path=other):
                raise Failure("the folder outside the synced one was observed")
            if record.find(event="emblem", path=other_file):
                raise Failure("other.txt, outside the synced folder, was given an emblem")
            if [line for line in record.lines() if line.get("entries") and other in json.dumps(line)]:
                raise Failure("the module gave Thunar a menu for the folder outside the synced one")
            close_menus()
            run(["xdotool", "key", "alt+Left"], env)
            record.wait("the synced folder observed again", event="observe", path=sync)
            cell("notes.txt")

        with steps("an extension that dies"):
            # -- 6. An extension that dies: its emblems go (until it is started again, at
            # most once a minute: on a slow run that may be at once), the window goes on.
            restarted = kill_extension(record)
            record.wait("the emblem taken off", event="emblem", path=notes, emblem=None)
            click("notes.txt", 3)
            wait_until("Thunar's menu after the extension died", lambda: desktop.nodes("menu item", "Properties..."),
                       timeout=20)
            screenshot("thunar-extension-killed.png")
            if entry() and not restarted():
                raise Failure("the menu holds the extension's entry while no extension runs")
            close_menus()
            with open(thunar_log_path) as f:
                if "is gone" not in f.read():
                    raise Failure("the extension's end is not in the log")

        with steps("no emblem of the module's left in the metadata store"):
            # -- 7. The emblems were Thunar's copy alone: the user's metadata store, which
            # outlives Thunar, holds none of the module's for any file.
            for path in (notes, broken, plain, photos, os.path.join(photos, "a.jpg"), os.path.join(photos, "b.jpg")):
                stored = run(["gio", "info", "-a", "metadata::emblems", path], env).stdout
                if "emblem-mirvane" in stored:
                    raise Failure(f"the metadata store holds the module's emblem for {path}: {stored}")

        print(f"thunar: {desktop.queries} accessibility queries, {desktop.seconds:.0f} s")
        steps.passed()
        return 0
    except Failure as e:
        report_failure(e, desktop, artefacts, "Thunar", "thunar.log")
        return 1
    finally:
        fm_session.stop()


def main():
    # GTK 3 keeps a closed menu's items visible: only what is showing counts.
    return run_stages(parse_arguments(), outer, namespace, session, thunar_application, shown="SHOWING",
                      child_limit=400)


if __name__ == "__main__":
    sys.exit(main())
