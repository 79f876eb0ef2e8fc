#!/usr/bin/env python3
"""Dolphin (KDE, Dolphin 22.12 on KF5) with the Mirvane plugins, headless: Xvfb, a
private D-Bus session, a private home (with KDE's service cache built in it), the
build's plugins on Qt's plugin path, and, when run as root, a private mount namespace
in which any installed copy of the plugins is hidden, so nothing outside the test
changes and only the build's plugins load. The stand-in sync application syncs one
folder with files in the three states.

Checked from the plugins' record and from the accessibility tree:
  - each item of the synced folder gets the overlay icon of its badge, nothing
    outside it;
  - the context menu of a file holds the extension's menu (entry, submenu,
    separator, order), and choosing an item reaches the sync application;
  - a badge the sync application refreshes shows on the open window unprompted;
  - with the sync application hung, navigation still completes and the items get
    no overlay until the answers come, and a context menu opens at once and gets
    the extension's entry once the menu comes;
  - an extension that dies takes its overlays with it and leaves the window working.
Screenshots of the window are kept in the artefacts folder (their paths are printed).

Exit status 0 passed, 1 failed, 77 skipped (what is missing, or which step cannot be
driven here, is printed).
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from file_manager_session import (  # noqa: E402
    Desktop as TreeQueries, Failure, Record, Session, Steps, add_stage_arguments, check_nothing_asked_outside,
    check_share_chosen, check_tools,
    find_application, fresh_artefacts, kill_extension, passed_on, private_icon_theme, report_failure, run, run_stages,
    skip, wait_until,
    write_files)

PLUGIN_NAMESPACES = ("kf5/overlayicon", "kf5/kfileitemaction")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--plugins", required=True, help="the build's Qt plugin folder (holding kf5/overlayicon, ...)")
    parser.add_argument("--bundle", required=True, help="the extension bundle (.appex)")
    parser.add_argument("--sync-app", required=True, help="the stand-in sync application program")
    parser.add_argument("--artefacts", required=True, help="folder for screenshots and logs (emptied first)")
    add_stage_arguments(parser)
    return parser.parse_args()


def qt_plugin_dir():
    result = subprocess.run(["qtpaths", "--plugin-dir"], capture_output=True, text=True)
    if result.returncode == 0 and result.stdout.strip():
        return result.stdout.strip()
    for candidate in ("/usr/lib/x86_64-linux-gnu/qt5/plugins", "/usr/lib/qt5/plugins"):
        if os.path.isdir(candidate):
            return candidate
    return None


def installed_copies():
    """Installed copies of the plugins, which Dolphin would load beside the build's."""
    folder = qt_plugin_dir()
    if folder is None:
        return []
    return [os.path.join(folder, namespace, name) for namespace, name in
            (("kf5/overlayicon", "mirvaneoverlayicon.so"), ("kf5/kfileitemaction", "mirvanefileitemaction.so"))
            if os.path.exists(os.path.join(folder, namespace, name))]


def forward(args, stage):
    return passed_on(__file__, args, stage)


# ---- stage 1: checks, then a private mount namespace ----

def outer(args):
    check_tools("dolphin", "kbuildsycoca5")
    for namespace in PLUGIN_NAMESPACES:
        if not os.path.isdir(os.path.join(args.plugins, namespace)):
            raise SystemExit(f"{args.plugins} holds no {namespace} folder: not the build's plugin folder")
    fresh_artefacts(args.artefacts)
    if os.geteuid() != 0:
        if installed_copies():
            skip(f"installed copies of the plugins ({installed_copies()}) would load beside the build's, and hiding "
                 "them in a private mount namespace needs root rights")
        return subprocess.run(["dbus-run-session", "--"] + forward(args, "session")).returncode
    return subprocess.run(["unshare", "-m", "--propagation", "private"] + forward(args, "namespace")).returncode


# ---- stage 2: installed copies hidden, then a private D-Bus session ----

def namespace(args):
    for path in installed_copies():
        subprocess.run(["mount", "--bind", "/dev/null", path], check=True)
    private_icon_theme()
    os.execvp("dbus-run-session", ["dbus-run-session", "--"] + forward(args, "session"))


# ---- the accessibility tree, read by a fresh process each time ----

def dolphin_application(Atspi):
    return find_application(Atspi, lambda name: name.lower() == "dolphin")


class Desktop(TreeQueries):
    """Dolphin's accessibility tree, read by a helper process each time."""

    def __init__(self, env, args):
        super().__init__(env, lambda stage, *extra: forward(args, stage) + list(extra))

    def cell(self, name):
        """The item view's cells showing `name` (Dolphin's items are list items or table cells)."""
        tree = self.tree()
        return [node for node in self.nodes(None, name, tree) if node["role"] in ("list item", "table cell")]


# ---- stage 3: the test ----

def session(args):
    artefacts = os.path.abspath(args.artefacts)
    fm_session = Session.make("dolphin")
    processes = fm_session.processes
    sync_app = None
    desktop = None
    steps = Steps("dolphin")
    try:
        with steps("the session starts"):
            # -- 0. The session: KDE's service cache, the stand-in sync application, the window.
            home, sync, photos, other = fm_session.home, fm_session.sync, fm_session.photos, fm_session.other
            files = {"notes.txt": "SYNCED", "broken.txt": "ERROR", "photos": "SYNCING"}
            write_files(sync, "notes.txt", "broken.txt")
            write_files(photos, "a.jpg", "b.jpg")

            record_path = os.path.join(artefacts, "record.jsonl")
            env = fm_session.environment(
                args.bundle, "MIRVANE_DOLPHIN_RECORD", record_path,
                drop=("QT_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME", "SESSION_MANAGER"),
                QT_QPA_PLATFORM="xcb", QT_PLUGIN_PATH=os.path.abspath(args.plugins),
                QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                # Qt's KDE platform theme reads the icon theme from kdeglobals.
                XDG_CURRENT_DESKTOP="KDE", KDE_SESSION_VERSION="5", KDE_FULL_SESSION="true")
            fm_session.start_display(env, artefacts)
            # An icon theme that is installed here (KDE's own may not be): without icons
            # Dolphin draws no item picture, and so no overlay.
            os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
            with open(os.path.join(env["XDG_CONFIG_HOME"], "kdeglobals"), "w") as f:
                f.write("[Icons]\nTheme=Adwaita\n")
            # ... which has no picture for plain text or JPEG images: grey squares in the
            # home's hicolor theme, so that each file has a picture to click and to draw the
            # overlay on.
            mimetypes = os.path.join(env["XDG_DATA_HOME"], "icons/hicolor/48x48/mimetypes")
            os.makedirs(mimetypes)
            for icon in ("text-plain", "image-jpeg"):
                subprocess.run(["convert", "-size", "48x48", "xc:#b0b0b0", os.path.join(mimetypes, icon + ".png")],
                               check=True, timeout=30)
            # KDE's service cache (MIME types, applications) in the private home.
            run(["kbuildsycoca5", "--noincremental"], env, timeout=120)

            badges = {os.path.join(sync, name): badge for name, badge in files.items()}
            badges.update({os.path.join(photos, name): "SYNCED" for name in ("a.jpg", "b.jpg")})
            sync_app = fm_session.start_sync_app(args.sync_app, env, artefacts, badges)

            desktop = Desktop(env, args)
            record = Record(record_path)
            dolphin_log = open(os.path.join(artefacts, "dolphin.log"), "w")
            dolphin = subprocess.Popen(["dolphin", "--new-window", sync], env=env, stdout=dolphin_log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
            processes.append(dolphin)

            def screenshot(name):
                path = os.path.join(artefacts, name)
                subprocess.run(["import", "-window", "root", path], env=env, check=True, timeout=30)
                print(f"screenshot: {path}")

            def window_answers():
                """Dolphin's window thread answers its D-Bus object (served on that thread) at once."""
                result = run(["gdbus", "call", "--timeout", "5", "--session", "--dest", f"org.kde.dolphin-{dolphin.pid}",
                              "--object-path", "/dolphin/Dolphin_1", "--method",
                              "org.freedesktop.DBus.Introspectable.Introspect"], env)
                return result.returncode == 0

            def overlay_recorded(path, overlay):
                return record.find(event="overlay", path=path, overlay=overlay)

            def go_to(folder):
                """Types the folder into the window's location bar."""
                run(["xdotool", "mousemove", "600", "400", "key", "ctrl+l"], env)
                time.sleep(0.3)
                run(["xdotool", "type", "--delay", "5", folder], env, timeout=30)
                run(["xdotool", "key", "Return"], env)

        with steps("overlays"):
            # -- 1. Overlays: from the record, then the window (screenshot).
            expected = {"notes.txt": "emblem-mirvane-synced", "broken.txt": "emblem-mirvane-error",
                        "photos": "emblem-mirvane-syncing"}
            record.wait("the extension to start", event="extension", state="started", timeout=60)
            record.wait("the observed folder", event="observe", path=sync)
            for name, overlay in expected.items():
                wait_until(f"the overlay {overlay} on {name}", lambda: overlay_recorded(os.path.join(sync, name), overlay))
            for identifier in ("SYNCED", "SYNCING", "ERROR"):
                made = record.find(event="badge-image", identifier=identifier)
                if not made or os.path.commonpath([made[-1]["folder"], home]) == home:
                    raise Failure(f"no emblem of the badge image {identifier} was made outside the home: {made}")
            wait_until("the notes.txt item on the accessibility bus", lambda: desktop.cell("notes.txt"), timeout=30)
            time.sleep(0.5)
            screenshot("dolphin-overlays.png")

        with steps("the context menu of a file"):
            # -- 2. The context menu of a file: the extension's menu, and a choice.
            notes = os.path.join(sync, "notes.txt")
            cells = desktop.cell("notes.txt")
            x, y = cells[0]["centre"]
            run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env)
            expected_entries = [{"title": "Mirvane", "submenu": [{"title": "Share link"}, "---",
                                                                 {"title": "Open in browser"}]}]
            wait_until("the file menu in the record", lambda: [
                line for line in record.find(event="menu", kind="items", selection=[notes])
                if line["entries"] == expected_entries])
            # Qt's popup menus are not on the accessibility bus here: the menu is walked with
            # the keyboard. Dolphin's item menu ends with the plugins' entries, a separator and
            # Properties: Up (the last item), then Up again, is the extension's entry, whose submenu opens with its
            # first item selected.
            wait_until("the Dolphin context menu", lambda: run(["xdotool", "search", "--onlyvisible", "--class",
                                                               "dolphin"], env).stdout.count("\n") > 1)
            time.sleep(0.5)
            run(["xdotool", "mousemove", "1100", "700"], env)
            for key in ("Up", "Up", "Right"):
                run(["xdotool", "key", key], env)
                time.sleep(0.3)
            screenshot("dolphin-menu.png")
            run(["xdotool", "key", "Return"], env)
            check_share_chosen(sync_app, record, notes)
            run(["xdotool", "key", "Escape"], env)

        with steps("a refresh shows on the open window"):
            # -- 3. A refresh by the sync application shows on the open window unprompted.
            sync_app("refresh", {notes: "ERROR", os.path.join(other, "other.txt"): "SYNCED"})
            wait_until("the refreshed overlay", lambda: overlay_recorded(notes, "emblem-mirvane-error"))
            time.sleep(0.5)
            screenshot("dolphin-refreshed.png")

        with steps("outside the synced folder"):
            # -- 4. Outside the synced folder: no overlay, no menu, no request.
            go_to(other)
            wait_until("the Other folder shown", lambda: desktop.cell("other.txt"), timeout=45)
            record.wait("the synced folder no longer observed", event="end-observe", path=sync)
            check_nothing_asked_outside(sync_app, record, other, "the plugins told Dolphin")

        with steps("a hung sync application"):
            # -- 5. A hung sync application: navigation completes, overlays wait for the answers.
            sync_app("hold", "getFileStatus:")
            before = len(sync_app("calls", "getFileStatus:"))
            go_to(photos)
            wait_until("the photos folder shown", lambda: desktop.cell("a.jpg") and desktop.cell("b.jpg"), timeout=45)
            wait_until("a badge request held by the sync application",
                       lambda: len(sync_app("calls", "getFileStatus:")) > before)
            if not window_answers():
                raise Failure("the Dolphin window does not answer while the sync application hangs")
            for name in ("a.jpg", "b.jpg"):
                if record.find(event="overlay", path=os.path.join(photos, name)):
                    raise Failure(f"{name} has an overlay before the sync application answered")
            screenshot("dolphin-hung.png")
            sync_app("release")
            for name in ("a.jpg", "b.jpg"):
                wait_until(f"the overlay of {name} once answered",
                           lambda: overlay_recorded(os.path.join(photos, name), "emblem-mirvane-synced"))
            time.sleep(0.5)
            screenshot("dolphin-after-hang.png")

            # A hung menu: the context menu opens at once without the extension's entry,
            # which appears in the open menu once the sync application answers.
            sync_app("hold", "getMenuWithTitleForFile:")
            a_jpg = os.path.join(photos, "a.jpg")
            x, y = desktop.cell("a.jpg")[0]["centre"]
            run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env)
            wait_until("a menu request held by the sync application",
                       lambda: [call for call in sync_app("calls", "getMenuWithTitleForFile:") if call == [a_jpg]])
            wait_until("the Dolphin context menu", lambda: run(["xdotool", "search", "--onlyvisible", "--class",
                                                               "dolphin"], env).stdout.count("\n") > 1)
            if not window_answers():
                raise Failure("the Dolphin window does not answer while the sync application holds the menu")
            if record.find(event="menu", selection=[a_jpg]):
                raise Failure("a menu was shown for a.jpg before the sync application answered")
            screenshot("dolphin-menu-held.png")
            sync_app("release")
            record.wait("the menu filled in once answered", event="menu", kind="items", selection=[a_jpg])
            time.sleep(0.5)
            screenshot("dolphin-menu-answered.png")
            run(["xdotool", "key", "Escape"], env)

        with steps("an extension that dies"):
            # -- 6. An extension that dies: its overlays go (until it is started again, at
            # most once a minute: on a slow run that may be at once), the window goes on.
            restarted = kill_extension(record)

            def overlays_gone():
                lines = record.lines()
                ended = max(i for i, line in enumerate(lines) if line.get("state") == "ended")
                return [line for line in lines[ended:] if line.get("event") == "again"
                        and line.get("path") == os.path.join(photos, "a.jpg") and line.get("overlays") == []]

            wait_until("the overlays gone", lambda: restarted() or overlays_gone())
            if not window_answers():
                raise Failure("the Dolphin window does not answer after the extension died")
            with open(os.path.join(artefacts, "dolphin.log")) as f:
                if "is gone" not in f.read():
                    raise Failure("the extension's end is not in the log")
            screenshot("dolphin-extension-killed.png")

        steps.passed()
        return 0
    except Failure as e:
        report_failure(e, desktop, artefacts, "Dolphin", "dolphin.log")
        return 1
    finally:
        fm_session.stop()


def main():
    return run_stages(parse_arguments(), outer, namespace, session, dolphin_application)


if __name__ == "__main__":
    sys.exit(main())
