#!/usr/bin/python3
"""kolm-desktop's global hotkeys where only the desktop portal can bind them.

On an X11 display inside a Wayland session (GDK_BACKEND=x11 with XDG_SESSION_TYPE=wayland or
WAYLAND_DISPLAY set, as under XWayland) keys grabbed on X11 would fire only over X11 windows, so
the program grabs none and asks the portal. With Debian's portal and its KDE backend over
kglobalaccel (which grabs on the X display, as Plasma's does), Plasma 5.27's on Debian 12 and
Plasma 6.3's on Debian 13, both keys are bound in one kglobalaccel component, pressing them over
another window opens the composer and the settings, and a restart finds the same component with
the same keys; Plasma 5 never opens its shortcut settings, Plasma 6.3 once, at the first start's
BindShortcuts, and not on the restart, which finds the keys through ListShortcuts. With
python-dbusmock as a portal that offers global shortcuts (tests/fixtures/shortcuts_portal.py)
both keys are bound, the portal's Activated signal opens the composer and the settings, and
another X11 window still gets Ctrl+Shift+J. With Debian's portal and only its GTK backend (no
global shortcuts, as Debian 12's GNOME has it) the keys are reported unavailable. Under a
headless weston the native Wayland display takes the same way.

Usage: portal_test.py KOLM_DESKTOP OUTPUT_DIR
"""

import json
import os
import shutil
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


def portal_owned(name=PORTAL):
    return "true" in subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
         "--object-path", "/org/freedesktop/DBus", "--method",
         "org.freedesktop.DBus.NameHasOwner", name], capture_output=True, text=True).stdout


class Services:
    """Bus services started in order, each awaited by the name it takes, stopped in reverse."""

    def __init__(self, out_dir, env):
        self.out_dir, self.env, self.running = out_dir, env, []

    def start(self, argv, name, log):
        self.running.append(xsession.Program(argv, os.path.join(self.out_dir, log), env=self.env))
        xsession.wait_until(lambda: portal_owned(name), name + " on the bus")

    def stop(self):
        for service in reversed(self.running):
            service.stop()
        for name in ("org.freedesktop.portal.Desktop", "org.kde.kglobalaccel"):
            xsession.wait_until(lambda: not portal_owned(name), name + " gone")


def mock_portal(out_dir):
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-m", "dbusmock", "--template", TEMPLATE, "-l",
         os.path.join(out_dir, "portal_mock.log"), "-p",
         json.dumps({"triggers": {"composer": "Strg+Umschalt+J"}, "registry": True,
                     "require_app_id": True})],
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


def press_in_other_window(out_dir, key, arrived):
    """Presses key while another X11 window has the keyboard, until arrived(xev) holds."""
    xev = xsession.Program(["stdbuf", "-oL", "xev", "-geometry", "300x200+40+40"],
                           os.path.join(out_dir, "xev.log"))
    try:
        window = xsession.find_window("^Event Tester$")
        for attempt in range(3):
            # Without a window manager the first key can arrive before the focus does.
            xsession.xdotool("windowfocus", "--sync", window)
            xsession.xdotool("key", key)
            try:
                return arrived(xev)
            except AssertionError:
                if attempt == 2:
                    raise
    finally:
        xev.stop()


def check_keys_reach_other_windows(out_dir):
    """An X11 window with the keyboard gets Ctrl+Shift+J itself: nobody grabbed it."""
    press_in_other_window(out_dir, "ctrl+shift+j", lambda xev: xev.wait_line(
        lambda l: "keysym 0x4a, J" in l or "keysym 0x6a, j" in l, 10,
        what="the key press in the other window"))


KGLOBALACCEL = "org.kde.kglobalaccel"
# Qt key codes kglobalaccel keeps: Ctrl+Shift+J and Ctrl+,
KDE_KEYS = {"composer": 0x0600004a, "settings": 0x0400002c}


def kglobalaccel(path, method):
    """A kglobalaccel call's answer as a Python value, through the bindings dbusmock uses."""
    import dbus  # pylint: disable=import-outside-toplevel
    obj = dbus.SessionBus().get_object(KGLOBALACCEL, path)
    return getattr(obj, method)(dbus_interface="org.kde.kglobalaccel.Component"
                                if path.startswith("/component/") else "org.kde.KGlobalAccel")


def kde_components():
    """The kglobalaccel components other than the desktop's own."""
    return sorted(str(c) for c in kglobalaccel("/kglobalaccel", "allComponents")
                  if not str(c).startswith("/component/systemsettings"))


def kde_daemon():
    """Plasma 5's kglobalaccel5 (Debian 12) or Plasma 6's kglobalacceld (Debian 13), if any."""
    if shutil.which("kglobalaccel5"):
        return "kglobalaccel5"
    for libexec in ("/usr/lib/x86_64-linux-gnu/libexec", "/usr/libexec"):
        if os.access(os.path.join(libexec, "kglobalacceld"), os.X_OK):
            return os.path.join(libexec, "kglobalacceld")
    return None


def with_kde_portal(app_bin, out_dir, daemon):
    """Debian's portal with its KDE backend over kglobalaccel, as Plasma runs them."""
    plasma6 = not daemon.endswith("kglobalaccel5")
    home = os.environ["HOME"]
    runtime = tempfile.mkdtemp(prefix="runtime-", dir=home)
    # Plasma asked to bind opens its shortcut settings through xdg-open: seen here.
    stand_in = tempfile.mkdtemp(prefix="bin-", dir=home)
    opened = os.path.join(out_dir, "xdg-open.log")
    if os.path.exists(opened):
        os.remove(opened)
    with open(os.path.join(stand_in, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % opened)
    os.chmod(os.path.join(stand_in, "xdg-open"), 0o755)
    # The desktop entry where the package puts it, naming this build: newer portals register
    # the app id only for an installed entry whose program exists.
    entry = os.path.join(os.environ["XDG_DATA_HOME"], "applications", "io.kolm.Desktop.desktop")
    os.makedirs(os.path.dirname(entry), exist_ok=True)
    with open(os.path.join(os.path.dirname(TEMPLATE), "..", "..", "packaging",
                           "io.kolm.Desktop.desktop"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    with open(entry, "w", encoding="utf-8") as f:
        f.write("\n".join("Exec=" + app_bin if l == "Exec=kolm-desktop" else l
                          for l in lines) + "\n")
    # Qt 6 programs ask the portal for its version at start, which would have the bus start
    # one of its own before ours.
    env = dict(os.environ, XDG_CURRENT_DESKTOP="KDE", XDG_RUNTIME_DIR=runtime,
               QT_QPA_PLATFORM="xcb", QT_NO_XDG_DESKTOP_PORTAL="1",
               PATH=stand_in + os.pathsep + os.environ["PATH"])
    # Plasma 5 names the component after the session token (no app id there); Plasma 6 after
    # the app id the registry took.
    component = "/component/io_kolm_Desktop" if plasma6 else "/component/kolm"
    services = Services(out_dir, env)
    app = None
    try:
        services.start([daemon], KGLOBALACCEL, "kglobalaccel.log")
        services.start(["/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"],
                       "org.freedesktop.impl.portal.desktop.kde", "portal_kde.log")
        services.start(["/usr/libexec/xdg-desktop-portal"], PORTAL, "portal_desktop.log")
        for run in ("first", "restart"):
            app = start_app(app_bin, out_dir, "kde_" + run,
                            {"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "KDE"})
            app.wait_line(lambda l: l.startswith("hotkeys ") and l != "hotkeys off portal 00",
                          xsession.STEP, what="the portal's answer")
            states = [l for l in app.snapshot() if l.startswith("hotkeys ")]
            # Plasma 6 binds on BindShortcuts, needed at the first start only: after it the
            # session lists the keys the component kept.
            want = (["hotkeys off portal 00"] if plasma6 and run == "first" else []) + \
                ["hotkeys active portal 11"]
            check(states == want, "%s: hotkey states: %r" % (run, states))
            check(kde_components() == [component],
                  "%s: components: %r" % (run, kde_components()))
            keys = {str(i[0]): [int(k) for k in i[6]]
                    for i in kglobalaccel(component, "allShortcutInfos")}
            check(keys == {k: [v] for k, v in KDE_KEYS.items()}, "%s: keys: %r" % (run, keys))
            for key, title in (("ctrl+shift+j", "^Composer$"), ("ctrl+comma", "^Einstellungen$")):
                press_in_other_window(out_dir, key,
                                      lambda _, t=title: xsession.find_window(t, timeout=10))
            app.stop()
            app = None
        # Plasma 6 up to 6.3 opens its shortcut settings at every BindShortcuts, so once, on
        # the page of the keys just bound; Plasma 5 never, since the session binds them.
        calls = open(opened, encoding="utf-8").read().splitlines() \
            if os.path.exists(opened) else []
        want = ["systemsettings://kcm_keys/io.kolm.Desktop"] if plasma6 else []
        check(calls == want, "xdg-open calls: %r" % calls)
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "kde_failure.ppm"))
        raise
    finally:
        if app:
            app.stop()
        services.stop()
        os.remove(entry)


def with_portal(app_bin, out_dir):
    portal = mock_portal(out_dir)
    app = start_app(app_bin, out_dir, "portal", {"XDG_SESSION_TYPE": "wayland"})
    try:
        app.wait_line(lambda l: l == "hotkeys active portal 11", xsession.STEP,
                      what="both keys bound by the portal")
        check([l for l in app.snapshot() if l.startswith("hotkeys ")] ==
              ["hotkeys off portal 00", "hotkeys active portal 11"],
              "hotkey states: %r" % [l for l in app.snapshot() if l.startswith("hotkeys ")])
        registered = [str(c[1][0]) for c in mock("GetMethodCalls", "Register")]
        check(registered == ["io.kolm.Desktop"], "registered: %r" % registered)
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
    # Debian's portal with only the GTK backend, which has no global shortcuts: where another
    # desktop's backend is installed too, the portal would offer that one's.
    portals = tempfile.mkdtemp(prefix="portals-", dir=os.environ["HOME"])
    shutil.copy("/usr/share/xdg-desktop-portal/portals/gtk.portal", portals)
    services = Services(out_dir, dict(os.environ, XDG_DESKTOP_PORTAL_DIR=portals))
    services.start(["/usr/libexec/xdg-desktop-portal"], PORTAL, "portal_gtk.log")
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
        services.stop()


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
    daemon = kde_daemon()
    if daemon:
        with_kde_portal(app_bin, out_dir, daemon)
    else:
        print("portal: the KDE part left out: no kglobalaccel daemon is installed", flush=True)
    with_portal(app_bin, out_dir)
    on_weston(app_bin, out_dir)
    without_portal(app_bin, out_dir)
    print("portal: ok")


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
