#!/usr/bin/python3
"""kolm-desktop's global hotkeys where only the desktop portal can bind them.

On an X11 display inside a Wayland session (GDK_BACKEND=x11 with XDG_SESSION_TYPE=wayland or
WAYLAND_DISPLAY set, as under XWayland) keys grabbed on X11 would fire only over X11 windows, so
the program grabs none and asks the portal. With python-dbusmock as a portal that offers global
shortcuts (tests/fixtures/shortcuts_portal.py) both keys are bound, the portal's Activated signal
opens the composer and the settings, and another X11 window still gets Ctrl+Shift+J. With the
portal Debian 12 brings (no global shortcuts) the keys are reported unavailable. Under a headless
weston the native Wayland display takes the same way.

Usage: portal_test.py KOLM_DESKTOP OUTPUT_DIR
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                        "shortcuts_portal.py")
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def portal_owned():
    return "true" in subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
         "--object-path", "/org/freedesktop/DBus", "--method",
         "org.freedesktop.DBus.NameHasOwner", PORTAL], capture_output=True, text=True).stdout


def mock_portal(out_dir):
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-m", "dbusmock", "--template", TEMPLATE, "-l",
         os.path.join(out_dir, "portal_mock.log"), "-p",
         json.dumps({"triggers": {"composer": "Strg+Umschalt+J"}})],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    xsession.wait_until(portal_owned, "the mock portal to own its name")
    return proc


def mock(method, *args):
    """A call on the mock portal's control interface, through the python bindings dbusmock uses."""
    import dbus  # pylint: disable=import-outside-toplevel
    obj = dbus.SessionBus().get_object(PORTAL, PORTAL_PATH)
    return getattr(obj, method)(*args, dbus_interface="org.freedesktop.DBus.Mock")


def start_app(app_bin, out_dir, name, extra):
    env = {k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"}
    env.update({"KOLM_SHELL_TRACE": "1", "GDK_BACKEND": "x11"})
    env.update(extra)
    app = xsession.Program([app_bin], os.path.join(out_dir, name + ".log"),
                           cwd=os.environ["HOME"], env=env)
    xsession.find_window("^KOLM AI$", timeout=60)
    return app


def check_keys_reach_other_windows(out_dir):
    """An X11 window with the keyboard gets Ctrl+Shift+J itself: nobody grabbed it."""
    xev = xsession.Program(["stdbuf", "-oL", "xev", "-geometry", "300x200+40+40"],
                           os.path.join(out_dir, "xev.log"))
    try:
        window = xsession.find_window("^Event Tester$")
        for attempt in range(3):
            # Without a window manager the first key can arrive before the focus does.
            xsession.xdotool("windowfocus", "--sync", window)
            xsession.xdotool("key", "ctrl+shift+j")
            try:
                xev.wait_line(lambda l: "keysym 0x4a, J" in l or "keysym 0x6a, j" in l, 10,
                              what="the key press in the other window")
                break
            except AssertionError:
                if attempt == 2:
                    raise
    finally:
        xev.stop()


def with_portal(app_bin, out_dir):
    portal = mock_portal(out_dir)
    app = start_app(app_bin, out_dir, "portal", {"XDG_SESSION_TYPE": "wayland"})
    try:
        app.wait_line(lambda l: l == "hotkeys active portal 11", xsession.STEP,
                      what="both keys bound by the portal")
        check([l for l in app.snapshot() if l.startswith("hotkeys ")] ==
              ["hotkeys off portal 00", "hotkeys active portal 11"],
              "hotkey states: %r" % [l for l in app.snapshot() if l.startswith("hotkeys ")])
        binds = mock("GetMethodCalls", "BindShortcuts")
        check(len(binds) == 1, "bind requests: %r" % binds)
        shortcuts = [(str(i), str(p["description"]), str(p["preferred_trigger"]))
                     for i, p in binds[0][1][1]]
        check(shortcuts == [("composer", "Composer öffnen", "CTRL+SHIFT+j"),
                            ("settings", "Einstellungen öffnen", "CTRL+comma")],
              "shortcuts asked for: %r" % shortcuts)

        check_keys_reach_other_windows(out_dir)

        mock("Activate", "composer")
        xsession.find_window("^Composer$", timeout=30)
        mock("Activate", "settings")
        xsession.find_window("^Einstellungen$", timeout=30)
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "portal_failure.ppm"))
        raise
    finally:
        app.stop()
        portal.terminate()
        portal.wait(5)
    xsession.wait_until(lambda: not portal_owned(), "the mock portal gone")


def without_portal(app_bin, out_dir):
    # The session bus starts Debian's own portal on the first call; it has no global shortcuts.
    app = start_app(app_bin, out_dir, "no_portal", {"WAYLAND_DISPLAY": "wayland-kolm-test"})
    try:
        # Its start may take a while on a loaded machine, and the probe waits for it.
        app.wait_line(lambda l: l.startswith("hotkeys "), 2 * xsession.STEP,
                      what="the hotkey status")
        states = [l for l in app.snapshot() if l.startswith("hotkeys ")]
        check(states == ["hotkeys unavailable - 00"], "hotkey states: %r" % states)
        check_keys_reach_other_windows(out_dir)
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "no_portal_failure.ppm"))
        raise
    finally:
        app.stop()


def on_weston(app_bin, out_dir):
    """Native Wayland: a headless weston, no X11 display for the program at all."""
    runtime = tempfile.mkdtemp(prefix="runtime-", dir=os.environ["HOME"])
    socket = "wayland-kolm-portal"
    with open(os.path.join(out_dir, "weston.log"), "w") as log:
        weston = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0"],
            stdout=subprocess.DEVNULL, stderr=log, env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
    portal = None
    app = None
    try:
        xsession.wait_until(lambda: os.path.exists(os.path.join(runtime, socket)),
                            "weston's socket", seen=lambda: os.listdir(runtime))
        portal = mock_portal(out_dir)
        env = {k: v for k, v in os.environ.items() if k not in ("KOLM_OPEN_URL", "DISPLAY")}
        env.update({"KOLM_SHELL_TRACE": "1", "GDK_BACKEND": "wayland", "XDG_RUNTIME_DIR": runtime,
                    "WAYLAND_DISPLAY": socket, "XDG_SESSION_TYPE": "wayland"})
        app = xsession.Program([app_bin], os.path.join(out_dir, "weston_app.log"),
                               cwd=os.environ["HOME"], env=env)
        app.wait_line(lambda l: l == "hotkeys active portal 11", 2 * xsession.STEP,
                      what="both keys bound by the portal on Wayland")
        # No window list to search here: the panel's web view tells that it was made.
        mock("Activate", "composer")
        app.wait_line(lambda l: l.startswith("web-view composer "), xsession.STEP,
                      what="the composer opened by the portal's signal")
        mock("Activate", "settings")
        app.wait_line(lambda l: l.startswith("web-view settings "), xsession.STEP,
                      what="the settings opened by the portal's signal")
    finally:
        if app:
            app.stop()
        if portal:
            portal.terminate()
            portal.wait(5)
        weston.terminate()
        weston.wait(10)
    xsession.wait_until(lambda: not portal_owned(), "the mock portal gone")


def main(app_bin, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    with_portal(app_bin, out_dir)
    on_weston(app_bin, out_dir)
    without_portal(app_bin, out_dir)
    print("portal: ok")


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
