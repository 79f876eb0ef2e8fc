#!/usr/bin/env python3
"""GNOME Files (Nautilus 43) with the Mirvane module, headless: Xvfb, a private D-Bus
session, a private home, and the module bind-mounted over Nautilus's extension folder
in a private mount namespace, so nothing outside the test changes. The stand-in sync
application syncs one folder with files in the three states.

Checked from the module's record and from the accessibility tree:
  - each file of the synced folder shows the emblem of its badge, nothing outside it,
    from emblems the module made in a folder of its own (nothing in the home);
  - the context menu of a file is the extension's menu (entry, submenu, separator,
    order), and choosing an item reaches the sync application;
  - a badge the sync application refreshes shows on the open window unprompted;
  - with the sync application hung, navigation still completes and the files show
    no emblem until the answers come;
  - an extension that dies takes its emblems with it and leaves the window working;
  - with the reference sync application and the event daemon, badges stay true: a
    sync application restarted under the open window, two hosts at once (GNOME Files
    and mirvane-finder), the daemon down and back (ERROR, then the true badges, also
    on the synced folder seen from its parent), a name that is not UTF-8 appearing.
With --display wayland, Nautilus runs as a Wayland client of weston (nested on the X
server, its kiosk shell giving the window the whole screen, so that the accessibility
tree's window coordinates are the screen's), as GNOME sessions start it.
Screenshots of the window are kept in the artefacts folder (their paths are printed).

Exit status 0 passed, 1 failed, 77 skipped (what is missing is printed).
"""
import argparse
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from file_manager_session import (  # noqa: E402
    SEPARATOR_LABEL, Desktop, Failure, Record, Session, Steps, add_stage_arguments, check_nothing_asked_outside,
    check_share_chosen, check_tools, find_application, kill_extension, module_namespace, module_over_extension_folder, passed_on, report_failure,
    run, run_stages, wait_until, write_files)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", required=True, help="the built module (libnautilus-mirvane.so)")
    parser.add_argument("--bundle", required=True, help="the extension bundle (.appex)")
    parser.add_argument("--sync-app", required=True, help="the stand-in sync application program")
    parser.add_argument("--finder", default="-", help="the mirvane-finder program (a second host)")
    parser.add_argument("--app", default="-", help="the application bundle (the sync application and the daemon)")
    parser.add_argument("--artefacts", required=True, help="folder for screenshots and logs (emptied first)")
    parser.add_argument("--display", choices=["x11", "wayland"], default="x11",
                        help="run Nautilus on the X server, or as a client of a Wayland compositor on it")
    add_stage_arguments(parser)
    return parser.parse_args()


# ---- stages 1 and 2: checks, a private mount namespace, a private D-Bus session ----

def outer(args):
    check_tools("nautilus", "gdbus", *(("weston",) if args.display == "wayland" else ()))
    return module_over_extension_folder(__file__, args, "Nautilus", "libnautilus-extension-4", "extensiondir")


def namespace(args):
    module_namespace(__file__, args)


def nautilus_application(Atspi):
    return find_application(Atspi, lambda name: "Nautilus" in name)


def log_has(path, text):
    with open(path, errors="replace") as f:
        return text in f.read()


def stale_badges(args, env, record, top, home, sync, artefacts, processes):
    """The reference sync application (from the application bundle) and the real event
    daemon behind the window: badges that stay true."""
    macos = os.path.join(os.path.abspath(args.app), "Contents/MacOS")
    mirror = os.path.join(top, "mirror")
    started = lambda: len(record.find(event="extension", state="started"))  # noqa: E731

    def show(folder):
        run(["gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
             "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowFolders",
             f"['file://{folder}']", ""], env)

    def start_daemon(n):
        log = os.path.join(artefacts, f"mirvaned-{n}.log")
        daemon = subprocess.Popen([os.path.join(macos, "mirvaned")], env=env, stdout=subprocess.DEVNULL,
                                  stderr=open(log, "w"), start_new_session=True)
        processes.append(daemon)
        wait_until("the event daemon serving", lambda: log_has(log, "Starting daemon with name"))
        return daemon

    def start_sync(n):
        log = os.path.join(artefacts, f"mirvane-sync-{n}.log")
        app = subprocess.Popen([os.path.join(macos, "mirvane-sync"), "--folder", sync, "--mirror", mirror],
                               env=env, stdout=subprocess.DEVNULL, stderr=open(log, "w"), start_new_session=True)
        processes.append(app)
        wait_until("the sync application registered with the daemon",
                   lambda: log_has(log, "Registered with the event daemon"))
        return app, log

    def emblem_count(path, emblem):
        return len(record.find(event="emblem", path=path, emblem=emblem))

    def badge_count(path, badge):
        return len(record.find(event="badge", path=path, badge=badge))

    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    # A sync application that starts under the open window: the extension is started
    # anew and registers with it.
    show(sync)
    before = started()
    daemon = start_daemon(1)
    app, app_log = start_sync(1)
    wait_until("the extension started anew for the new sync application", lambda: started() > before)

    # Two hosts at once: GNOME Files and mirvane-finder both get every refresh.
    finder_out = os.path.join(artefacts, "mirvane-finder-show.jsonl")
    finder = subprocess.Popen([args.finder, "show", os.path.abspath(args.bundle), sync], env=env,
                              stdout=open(finder_out, "w"), stderr=open(finder_out + ".log", "w"),
                              start_new_session=True)
    processes.append(finder)
    wait_until("two extensions registered", lambda: log_has(app_log, "(2 registered)"))

    def finder_badge(path):
        last = None
        with open(finder_out, errors="replace") as f:
            for line in f:
                printed = json.loads(line)
                if printed.get("path") == path:
                    last = printed.get("badge")
        return last

    def mirrored_and_shown(name, n):
        path = os.path.join(sync, name)
        write(path, name)
        wait_until(f"{name} ({n}): SYNCED in GNOME Files without asking",
                   lambda: badge_count(path, "SYNCED") and emblem_count(path, "mirvane-synced"))
        wait_until(f"{name} ({n}): SYNCED in mirvane-finder", lambda: finder_badge(path) == "SYNCED")

    mirrored_and_shown("fresh.txt", "two hosts")

    # Restarted under the open windows (the daemon, its last client gone, stops: it is
    # started again as launchd would).
    before = started()
    app.terminate()
    app.wait(timeout=20)
    daemon.wait(timeout=20)
    daemon = start_daemon(2)
    app, app_log = start_sync(2)
    wait_until("the extension started anew after the restart", lambda: started() > before)
    wait_until("both hosts registered with the restarted application", lambda: log_has(app_log, "(2 registered)"))
    mirrored_and_shown("after-restart.txt", "after a restart")

    # The daemon down, then back, with the synced folder seen from its parent.
    show(home)
    wait_until("the synced folder in its parent's window", lambda: record.find(event="observe", path=sync) and
               record.find(event="emblem", path=sync, emblem="mirvane-synced"))
    errors_before = badge_count(sync, "ERROR")
    daemon.kill()
    daemon.wait(timeout=20)
    wait_until("the synced folder ERROR in its parent's window, unprompted",
               lambda: badge_count(sync, "ERROR") > errors_before and
               emblem_count(sync, "mirvane-error") > 0)
    wait_until("a file ERROR in mirvane-finder", lambda: finder_badge(os.path.join(sync, "fresh.txt")) == "ERROR")
    synced_before = badge_count(sync, "SYNCED")
    daemon = start_daemon(3)
    wait_until("the synced folder SYNCED again in its parent's window", lambda: badge_count(sync, "SYNCED") >
               synced_before)
    wait_until("a file SYNCED again in mirvane-finder",
               lambda: finder_badge(os.path.join(sync, "fresh.txt")) == "SYNCED")
    screenshot_path = os.path.join(artefacts, "nautilus-stale-parent.png")
    subprocess.run(["import", "-window", "root", screenshot_path], env=env, timeout=30)
    print(f"screenshot: {screenshot_path}")

    # A name that is not UTF-8: ERROR with a log line as it appears, and its folder too.
    show(sync)
    wait_until("the synced folder SYNCED", lambda: badge_count(sync, "SYNCED") > synced_before)
    errors_before = badge_count(sync, "ERROR")
    bad = os.fsencode(sync) + b"/bad\xff.txt"
    with open(bad, "wb") as f:
        f.write(b"x")
    wait_until("the log line of the name that cannot be synced",
               lambda: log_has(app_log, f"Cannot sync {sync}/bad\\xff.txt: its name is not UTF-8 text"))
    as_text = os.path.join(sync, "bad\ufffd.txt")
    wait_until("the ERROR emblem on the name that cannot be synced",
               lambda: emblem_count(as_text, "mirvane-error"))
    wait_until("the folder ERROR", lambda: badge_count(sync, "ERROR") > errors_before)
    subprocess.run(["import", "-window", "root", os.path.join(artefacts, "nautilus-stale-name.png")], env=env,
                   timeout=30)
    app.terminate()
    app.wait(timeout=20)
    finder.terminate()
    finder.wait(timeout=20)


def session(args):
    artefacts = os.path.abspath(args.artefacts)
    fm_session = Session.make("nautilus")
    processes = fm_session.processes
    sync_app = None
    desktop = None
    steps = Steps("nautilus")
    try:
        with steps("the session starts"):
            # -- 0. The session: the window on the synced folder, the stand-in sync application.
            home, sync, photos, other = fm_session.home, fm_session.sync, fm_session.photos, fm_session.other
            files = {"notes.txt": "SYNCED", "broken.txt": "ERROR", "photos": "SYNCING"}
            write_files(sync, "notes.txt", "broken.txt")
            write_files(photos, "a.jpg", "b.jpg")

            record_path = os.path.join(artefacts, "record.jsonl")
            env = fm_session.environment(args.bundle, "MIRVANE_NAUTILUS_RECORD", record_path,
                                         drop=("GTK_A11Y",),
                                         GSK_RENDERER="cairo", GDK_BACKEND="x11")
            fm_session.start_display(env, artefacts)
            if args.display == "wayland":
                fm_session.start_wayland(env, artefacts)

            badges = {os.path.join(sync, name): badge for name, badge in files.items()}
            badges.update({os.path.join(photos, name): "SYNCED" for name in ("a.jpg", "b.jpg")})
            sync_app = fm_session.start_sync_app(args.sync_app, env, artefacts, badges)

            desktop = Desktop(env, lambda stage, *extra: passed_on(__file__, args, stage, *extra))
            record = Record(record_path)
            nautilus_log = open(os.path.join(artefacts, "nautilus.log"), "w")

            def window_answers():
                result = run(["gdbus", "call", "--timeout", "5", "--session", "--dest", "org.gnome.Nautilus",
                              "--object-path", "/org/gnome/Nautilus/window/1", "--method", "org.gtk.Actions.List"], env)
                return result.returncode == 0

            def frame_up(title):
                return any(desktop.nodes("frame", title))

            # Nautilus, once more if its first window does not come up.
            nautilus = None
            for attempt in (1, 2):
                nautilus = subprocess.Popen(["nautilus", "--new-window", sync], env=env, stdout=nautilus_log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
                processes.append(nautilus)
                try:
                    wait_until("the Nautilus window", lambda: frame_up("Mirvane"), timeout=60)
                    break
                except Failure:
                    if attempt == 2:
                        raise
                    print("Nautilus's window did not come up; starting it again")
                    os.killpg(nautilus.pid, signal.SIGKILL)
                    nautilus.wait()

            def screenshot(name):
                path = os.path.join(artefacts, name)
                subprocess.run(["import", "-window", "root", path], env=env, check=True, timeout=30)
                print(f"screenshot: {path}")

            def emblem_recorded(path, emblem):
                return record.find(event="emblem", path=path, emblem=emblem)

        with steps("emblems"):
            # -- 1. Emblems: from the record, then as the window shows them.
            expected = {"notes.txt": "mirvane-synced", "broken.txt": "mirvane-error", "photos": "mirvane-syncing"}
            record.wait("the extension to start", event="extension", state="started")
            record.wait("the observed folder", event="observe", path=sync)
            for name, emblem in expected.items():
                wait_until(f"the emblem {emblem} on {name}", lambda: emblem_recorded(os.path.join(sync, name), emblem))
            for name in expected:
                wait_until(f"one emblem shown on {name}", lambda: desktop.shows(name, 1), timeout=45)
            # The emblems come from the module's own folder on the icon theme's search
            # path, never from a file written into the home.
            for identifier in ("SYNCED", "SYNCING", "ERROR"):
                made = record.find(event="badge-image", identifier=identifier, written=True)
                if not made:
                    raise Failure(f"no emblem was made of the badge image {identifier}")
                folder = made[-1]["folder"]
                image = os.path.join(folder, "hicolor/128x128/emblems", f"emblem-mirvane-{identifier.lower()}.png")
                if not os.path.isfile(image) or os.path.commonpath([folder, home]) == home:
                    raise Failure(f"the emblem {image} was not made in a private folder outside the home")
            written_in_home = [os.path.join(root, name) for root, _, names in os.walk(home)
                               for name in names if name.startswith("emblem-")]
            if written_in_home:
                raise Failure(f"the module wrote into the home: {written_in_home}")
            screenshot("nautilus-emblems.png")

        with steps("the context menu of a file"):
            # -- 2. The context menu of a file: the extension's menu, and a choice.
            notes = os.path.join(sync, "notes.txt")
            expected_entries = [{"title": "Mirvane", "submenu": [{"title": "Share link"}, "---",
                                                                 {"title": "Open in browser"}]}]
            # A right-click on a file not selected before selects it and opens its menu at
            # once: that first menu has the extension's entry, as the module waits a
            # moment for a menu the extension has not given yet.
            cells = wait_until("the notes.txt cell", lambda: desktop.nodes("table cell", "notes.txt"))
            x, y = cells[0]["centre"]
            run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env)
            top_entry = wait_until("the menu entry Mirvane on the first right-click",
                                   lambda: desktop.nodes("menu item", "Mirvane"))
            if not [line for line in record.find(event="menu", kind="items", selection=[notes])
                    if line["entries"] == expected_entries]:
                raise Failure(f"the record has not the file menu {expected_entries}")
            desktop.click(top_entry[0])
            wait_until("the submenu", lambda: desktop.nodes("menu item", "Share link"))
            labels = [node["name"] for node in desktop.nodes("menu item")]
            wanted = ["Share link", SEPARATOR_LABEL, "Open in browser"]
            shown = [label for label in labels if label in wanted]
            if shown != wanted:
                raise Failure(f"the submenu shows {shown}, not {wanted} (all items: {labels})")
            screenshot("nautilus-menu.png")
            desktop.click(desktop.nodes("menu item", "Share link")[0])
            check_share_chosen(sync_app, record, notes)
            background = record.find(event="menu", kind="container", target=sync)
            if not background or background[-1]["entries"] != expected_entries:
                raise Failure(f"the folder's background menu is not the extension's: {background[-1:]}")

        with steps("a refresh shows on the open window"):
            # -- 3. A refresh by the sync application shows on the open window unprompted.
            sync_app("refresh", {notes: "ERROR", os.path.join(other, "other.txt"): "SYNCED"})
            wait_until("the refreshed emblem", lambda: emblem_recorded(notes, "mirvane-error"))
            wait_until("the refreshed emblem shown", lambda: desktop.shows("notes.txt", 1))
            # One click is one action (a repeat would have come long before the refresh showed).
            actions, chosen = sync_app("calls", "performAction:method:"), record.find(event="choose")
            if len(actions) != 1 or len(chosen) != 1:
                raise Failure(f"one click was {len(chosen)} choices and {len(actions)} actions: {actions}")
            screenshot("nautilus-refreshed.png")

        with steps("outside the synced folder"):
            # -- 4. Outside the synced folder: no emblem, no menu, no request.
            other_file = os.path.join(other, "other.txt")
            run(["gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                 "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                 f"['file://{other_file}']", ""], env)
            wait_until("the Other folder's window", lambda: desktop.nodes("table cell", "other.txt"), timeout=45)
            check_nothing_asked_outside(sync_app, record, other, "the module told Nautilus")
            if not desktop.shows("other.txt", 0):
                raise Failure(f"other.txt shows emblems: {desktop.emblems('other.txt')}")

        with steps("a hung sync application"):
            # -- 5. A hung sync application: navigation completes, emblems wait for the answers.
            sync_app("hold", "getFileStatus:")
            before = len(sync_app("calls", "getFileStatus:"))
            run(["gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                 "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowFolders",
                 f"['file://{photos}']", ""], env)
            wait_until("the photos folder shown", lambda: desktop.nodes("table cell", "a.jpg") and
                       desktop.nodes("table cell", "b.jpg"), timeout=45)
            wait_until("a badge request held by the sync application",
                       lambda: len(sync_app("calls", "getFileStatus:")) > before)
            if not window_answers():
                raise Failure("the Nautilus window does not answer while the sync application hangs")
            for name in ("a.jpg", "b.jpg"):
                if record.find(event="emblem", path=os.path.join(photos, name)):
                    raise Failure(f"{name} has an emblem before the sync application answered")
                if any(desktop.emblems(name)):
                    raise Failure(f"{name} shows an emblem before the sync application answered")
            sync_app("release")
            for name in ("a.jpg", "b.jpg"):
                wait_until(f"the emblem of {name} once answered",
                           lambda: emblem_recorded(os.path.join(photos, name), "mirvane-synced"))
                wait_until(f"the emblem of {name} shown", lambda: desktop.shows(name, 1))
            screenshot("nautilus-after-hang.png")

        with steps("an extension that dies"):
            # -- 6. An extension that dies: its emblems go (until it is started again, at
            # most once a minute: on a slow run that may be at once), the window goes on.
            restarted = kill_extension(record)

            wait_until("the emblems gone", lambda: restarted() or desktop.shows("broken.txt", 0))
            if not window_answers():
                raise Failure("the Nautilus window does not answer after the extension died")
            if restarted():
                wait_until("the emblems back with the new extension", lambda: desktop.shows("broken.txt", 1))
            with open(os.path.join(artefacts, "nautilus.log")) as f:
                if "is gone" not in f.read():
                    raise Failure("the extension's end is not in the log")

        with steps("badges that stay true"):
            # -- 7. Badges that stay true, with the reference sync application and the daemon.
            sync_app.close()
            stale_badges(args, env, record, fm_session.top, home, sync, artefacts, processes)

        steps.passed()
        return 0
    except Failure as e:
        report_failure(e, desktop, artefacts, "Nautilus", "nautilus.log")
        return 1
    finally:
        fm_session.stop()


def main():
    return run_stages(parse_arguments(), outer, namespace, session, nautilus_application)


if __name__ == "__main__":
    sys.exit(main())
