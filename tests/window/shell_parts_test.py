#!/usr/bin/python3
"""kolm-desktop's native shell under Xvfb: a hub page using window.kolmShell gets its menus in the
menu bar and their clicks as events, refused menus as error events, notifications reach a mock
notification daemon, sub-frames and other sites cannot post, the global hotkeys open the panels
(one window per panel), and the instance rail switches the window.

Usage: shell_parts_test.py KOLM_DESKTOP OUTPUT_DIR
"""

import json
import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

HTML = {"Content-Type": "text/html; charset=utf-8"}

HUB = """<!doctype html><html><head><meta charset="utf-8"><title>Hub</title><script>
function report(kind, data) {
  new Image().src = '/report/' + kind + '?d=' + encodeURIComponent(JSON.stringify(data));
}
window.addEventListener('kolm-shell-menu-click', e => {
  report('click', e.detail);
  if (e.detail.id === 'away') location.href = 'http://localhost:PORT/other';
});
window.addEventListener('kolm-shell-menu-error', e => report('error', e.detail));
let started = false;
window.addEventListener('kolm-shell-ready', () => {
  if (started) return;
  started = true;
  const direct = !!(window.webkit && window.webkit.messageHandlers &&
                    window.webkit.messageHandlers.kolmShell);
  const root = document.documentElement;
  report('ready', {platform: kolmShell.platform, direct, cls: root.classList.contains('kolm-desktop'),
                   shell: root.dataset.kolmShell, caps: kolmShell.capabilities,
                   bar: [kolmShell.titlebar.x, kolmShell.titlebar.height],
                   width: root.style.getPropertyValue('--kolm-titlebar-width'),
                   style: !!document.getElementById('kolm-desktop-drag'),
                   stored: localStorage.getItem('kolm:desktop-shell')});
  kolmShell.setMenu([{label: 'Kaputt', items: [{label: 'x'}]}]);
  setTimeout(() => {
    kolmShell.setMenu([
      {label: 'Ansicht', items: [
        {id: 'dark', label: 'Dunkel', checked: false, accelerator: 'CmdOrCtrl+Shift+D'},
        {separator: true},
        {label: 'Mehr', items: [{id: 'deep', label: 'Tief'}]}]},
      {label: 'Hilfe', items: [{id: 'away', label: 'Weg', accelerator: 'CmdOrCtrl+Shift+K'}]}]);
    kolmShell.notify({title: '   ', body: 'leer'});
    kolmShell.notify({title: 'Hallo', body: 'Welt'});
  }, 300);
});
</script></head><body><p>hub</p>
<iframe src="http://localhost:PORT/frame"></iframe></body></html>"""

FRAME = """<!doctype html><html><body>frame<script>
const m = {action: 'notification', title: 'Rahmen', body: 'x'};
document.dispatchEvent(new CustomEvent('kolm-shell-post', {detail: JSON.stringify(m)}));
try { window.webkit.messageHandlers.kolmShell.postMessage(m); } catch (e) {}
new Image().src = '/report/frame?d=%7B%7D';
</script></body></html>"""

OTHER = """<!doctype html><html><head><meta charset="utf-8"><title>Other</title><script>
window.addEventListener('kolm-shell-ready', () => {
  kolmShell.notify({title: 'Fremd', body: 'x'});
  kolmShell.setMenu([{label: 'Fremdmenü', items: [{id: 'f', label: 'F'}]}]);
  new Image().src = '/report/other?d=%7B%7D';
});
</script></head><body>other</body></html>"""

TWO = "<!doctype html><html><head><title>Two</title></head><body>two</body></html>"


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def reports(server, kind):
    out = []
    for p in list(server.paths):
        if p.startswith("/report/" + kind + "?"):
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(p).query)
            out.append(json.loads(q["d"][0]))
    return out


def wait_report(server, kind, timeout=xsession.STEP):
    server.wait_path(lambda p: p.startswith("/report/" + kind + "?"), timeout, what=kind)
    return reports(server, kind)


def start_notification_daemon(out_dir):
    log = os.path.join(out_dir, "notifications.log")
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template",
                             "notification_daemon", "-l", log],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def owned():
        return "true" in subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
             "--object-path", "/org/freedesktop/DBus", "--method",
             "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"],
            capture_output=True, text=True).stdout

    xsession.wait_until(owned, "the mock notification daemon to own its name")
    return proc, log


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def windows(name):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                       capture_output=True, text=True)
    return r.stdout.split()


BACKGROUND = (18, 19, 24)


def check_menu_bar(app, window, out_dir):
    """The bar shows the window's colour, and its labels stand out from it."""
    bar = xsession.wait_until(lambda: [l for l in app.snapshot() if l.startswith("menu-bar ")],
                              "the menu bar laid out", seen=app.snapshot)[-1]
    bx, by, bw, bh = (int(v) for v in bar.split()[1:])
    wx, wy = xsession.position(window)
    path = os.path.join(out_dir, "menu_bar.ppm")

    def looks():
        shot = xsession.screenshot(path)
        # Right of the last label the bar is bare.
        bare = xsession.pixel(shot, wx + bx + bw - 8, wy + by + 2)
        best = max(xsession.contrast(p, BACKGROUND)
                   for p in xsession.box_pixels(shot, (wx + bx, wy + by, wx + bx + 600,
                                                       wy + by + bh)))
        return (bare == BACKGROUND and best >= 4.5), (bare, round(best, 2), path)

    last = []
    xsession.wait_until(lambda: last.append(looks()) or last[-1][0],
                        "the menu bar on the window's colour %r with labels of contrast 4.5 or "
                        "more" % (BACKGROUND,), seen=lambda: last[-1][1])


def stable_shot(path, what):
    """A screenshot once two in a row agree."""
    shots = [xsession.screenshot(path)]

    def settled():
        shots.append(xsession.screenshot(path))
        return shots[-1][2] == shots[-2][2] and shots[-1]

    return xsession.wait_until(settled, what, every=0.3)


def wait_restored(box, before, path, what):
    """Waits until the box shows what it showed before."""
    want = xsession.box_pixels(before, box)
    last = []

    def restored():
        got = xsession.box_pixels(xsession.screenshot(path), box)
        off = sum(1 for a, b in zip(got, want) if not xsession.near(a, b))
        last.append(off)
        return off == 0

    xsession.wait_until(restored, what, seen=lambda: "%d pixels differ in %r (%s)"
                        % (last[-1], box, path), every=0.3)


def check_menu_closes_clean(window, out_dir):
    """A menu opened and closed again leaves the window as it was."""
    path = os.path.join(out_dir, "menu_closed.ppm")
    before = stable_shot(path, "the window to settle before the menu opens")
    box = None
    for attempt in range(3):
        xsession.xdotool("windowfocus", "--sync", window)
        xsession.xdotool("key", "F10")
        try:
            xsession.wait_until(lambda: xsession.changed_box(before, xsession.screenshot(path)),
                                "F10 to open the first menu", timeout=10)
            box = xsession.changed_box(before, stable_shot(path, "the open menu to settle"))
            break
        except AssertionError:
            if attempt == 2:
                raise
    xsession.xdotool("key", "Escape")
    wait_restored(box, before, path, "the area of the closed menu to show the window again")


def view_edge(shot, window):
    """Where the web view begins right of the rail, seen on a row below the rail's buttons."""
    wx, wy = xsession.position(window)
    return next(x for x in range(wx, wx + 400) if xsession.pixel(shot, x, wy + 700) == BACKGROUND)


def hover_tooltip(window, button, out_dir):
    """Rests the pointer on a rail button and returns the box of its tooltip once it reaches
    over the web view (changes elsewhere on the screen left out)."""
    path = os.path.join(out_dir, "tooltip.ppm")
    before = xsession.screenshot(path)
    edge = view_edge(before, window)
    wx, wy = xsession.position(window)
    x, y = wx + int(button[2]), wy + int(button[3])
    near = (wx, y - 60, wx + 500, y + 120)
    xsession.xdotool("mousemove", "--window", window, button[2], button[3])

    def over_view():
        box = xsession.changed_box(before, xsession.screenshot(path), within=near)
        return box and box[2] > edge + 2 and box

    xsession.wait_until(over_view, "the tooltip of the button at %d,%d over the web view" % (x, y))
    return xsession.changed_box(before, stable_shot(path, "the tooltip to settle"), within=near)


def check_tooltip_gone(window, box, out_dir):
    """Once the pointer has left the button, the view's colour shows again where the tooltip
    reached over the web view (the new page has no content there)."""
    path = os.path.join(out_dir, "tooltip_gone.ppm")
    x0, y0, x1, y1 = box
    view = (max(x0, view_edge(xsession.screenshot(path), window) + 2), y0, x1, y1)
    last = []

    def clean():
        got = xsession.box_pixels(xsession.screenshot(path), view)
        off = sum(1 for p in got if not xsession.near(p, BACKGROUND))
        last.append(off)
        return off == 0

    xsession.wait_until(clean, "the tooltip's area to show the web view again",
                        seen=lambda: "%d pixels off in %r (%s)" % (last[-1], view, path),
                        every=0.3)


def check_rendering(app):
    """Every web view renders with one policy: without acceleration on the test display, which
    offers no direct rendering, unless the environment asks for it."""
    forced = os.environ.get("KOLM_WEBKIT_HW_ACCEL")
    want = forced or "never"
    lines = app.snapshot()
    views = {l.split()[1]: l.split()[2] for l in lines if l.startswith("web-view ")}
    check(views == {"main": want, "composer": want, "settings": want}, "web views: %r" % views)
    rendering = [l for l in lines if l.startswith("rendering ")]
    check(len(rendering) == 1 and rendering[0].startswith("rendering %s " % want), rendering)


def main(app_bin, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    pages = {}
    server = xsession.RecordingServer(pages)
    port = server.port
    pages["/hub"] = (HUB.replace("PORT", str(port)).encode(), HTML)
    pages["/frame"] = (FRAME.encode(), HTML)
    pages["/other"] = (OTHER.encode(), HTML)
    pages["/two"] = (TWO.encode(), HTML)
    hub = "http://127.0.0.1:%d/hub" % port
    two = "http://localhost:%d/two" % port
    # A second instance on the same host as the first: only the port tells them apart.
    neighbour = xsession.RecordingServer({"/": (TWO.encode(), HTML)})
    third = neighbour.url("/")
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "Kolm")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "desktop.json"), "w") as f:
        json.dump({"endpoint": hub, "instances": [hub, two, third], "sidebar": True}, f)

    daemon, notes = start_notification_daemon(out_dir)
    env = {k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"}
    env["KOLM_SHELL_TRACE"] = "1"
    log = os.path.join(out_dir, "shell_parts.log")
    app = xsession.Program([app_bin], log, cwd=os.environ["HOME"], env=env)
    try:
        window = xsession.find_window("^KOLM AI$", timeout=60)
        xsession.wait_until(
            lambda: '"io.kolm.Desktop", "io.kolm.Desktop"' in subprocess.run(
                ["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True).stdout,
            "the window's WM_CLASS",
            seen=lambda: subprocess.run(["xprop", "-id", window, "WM_CLASS"],
                                        capture_output=True, text=True).stdout)

        ready = wait_report(server, "ready")[0]
        check(ready == {"platform": "linux", "direct": False, "cls": True, "shell": "desktop",
                        "caps": ["notify", "menu", "openAppSettings"], "bar": [78, 32],
                        "width": "calc(100vw - 78px)", "style": True, "stored": "1"},
              "ready: %r" % ready)
        errors = wait_report(server, "error")
        check(errors == [{"message": 'Menü "Kaputt": Eintrag "x" braucht eine gültige id'}],
              "errors: %r" % errors)
        app.wait_line(lambda l: l == "menu KOLM AI|Ablage|Funktionen|Bearbeiten|Ansicht|Hilfe|"
                      "Fenster", xsession.STEP, what="the page's menus between Edit and Window")

        # The daemon may have written only part of its entry when "Hallo" first shows.
        xsession.wait_until(lambda: '"KOLM AI"' in read(notes) and '"Hallo" "Welt"' in read(notes),
                            "the notification from the app", seen=lambda: read(notes))
        wait_report(server, "frame")

        # The page's shortcut reaches the check entry; its new state comes back as an event.
        _, rail = app.wait_line(lambda l: l.startswith("rail "), xsession.STEP, what="the rail")
        check(rail == "rail shown 3", rail)
        entries = [l for l in app.snapshot() if l.startswith("rail-entry ")][-3:]
        check(entries == ["rail-entry %s %d 127.0.0.1:%d active" % (hub, port, port),
                          "rail-entry %s L localhost" % two,
                          "rail-entry %s %d 127.0.0.1:%d" % (third, neighbour.port,
                                                             neighbour.port)],
              "rail entries: %r" % entries)
        xsession.xdotool("windowfocus", "--sync", window)
        for attempt in range(3):
            # Without a window manager the first key can arrive before the view has the keyboard.
            xsession.xdotool("key", "ctrl+shift+d")
            try:
                wait_report(server, "click", 10)
                break
            except AssertionError:
                if attempt == 2:
                    raise
        check(reports(server, "click")[0] == {"id": "dark", "checked": True},
              "clicks: %r" % reports(server, "click"))

        check(xsession.theme_errors(log) == [], "GTK could not read the window's style: %r"
              % xsession.theme_errors(log))
        check_menu_bar(app, window, out_dir)
        check_menu_closes_clean(window, out_dir)

        # Another site in the main window cannot post; its navigation removed the menus.
        mark = len(app.snapshot())
        xsession.xdotool("key", "ctrl+shift+k")
        wait_report(server, "other")
        app.wait_line(lambda l: l == "menu KOLM AI|Ablage|Funktionen|Bearbeiten|Fenster",
                      xsession.STEP,
                      start=mark, what="the menus removed after navigating")
        time.sleep(1)  # what a refused message could have caused would show by now
        check("Fremd" not in read(notes) and "Rahmen" not in read(notes),
              "a foreign post was shown: " + read(notes))
        check("leer" not in read(notes), "a blank title was shown: " + read(notes))
        check(not any("Fremdmenü" in l for l in app.snapshot()), "the other site set a menu")

        # Global hotkeys open the panels; a panel closed and opened again is one window.
        app.wait_line(lambda l: l == "hotkeys active x11 11", xsession.STEP,
                      what="both keys grabbed on X11")
        xsession.xdotool("key", "ctrl+shift+j")
        composer = xsession.find_window("^Composer$", timeout=30)
        # Escape hides the composer as its close button does. A key that arrives before the
        # page has loaded is lost; press it again while the panel is still there.
        for attempt in range(3):
            xsession.xdotool("windowfocus", "--sync", composer)
            xsession.xdotool("key", "Escape")
            try:
                xsession.wait_until(lambda: not windows("^Composer$"), "Escape to close the composer",
                                    timeout=10, seen=lambda: windows("^Composer$"))
                break
            except AssertionError:
                if attempt == 2:
                    raise
        xsession.xdotool("key", "ctrl+shift+j")
        xsession.find_window("^Composer$", timeout=30)
        xsession.xdotool("key", "ctrl+comma")
        settings = xsession.find_window("^Einstellungen$", timeout=30)
        xsession.xdotool("key", "ctrl+comma")
        time.sleep(0.5)  # a second window the key could have opened would be mapped by now
        check(len(windows("^Einstellungen$")) == 1, "settings windows: %r"
              % windows("^Einstellungen$"))
        xsession.close_window(settings)
        xsession.wait_until(lambda: not windows("^Einstellungen$"), "the settings window to close",
                            seen=lambda: windows("^Einstellungen$"))
        xsession.xdotool("key", "ctrl+comma")
        xsession.find_window("^Einstellungen$", timeout=30)
        time.sleep(0.5)  # as above: a second window would show by now
        check(len(windows("^Einstellungen$")) == 1, "settings windows after reopening: %r"
              % windows("^Einstellungen$"))

        check_rendering(app)

        # The rail's second button switches the window to that instance; the tooltip shown
        # over it leaves nothing behind.
        # Buttons report their place once laid out, which is after the rail line.
        button = xsession.wait_until(
            lambda: [l.split() for l in app.snapshot() if l.startswith("rail-button " + two)],
            "the second instance's button to be laid out", seen=app.snapshot)[-1]
        switched = len(app.snapshot())
        tip = hover_tooltip(window, button, out_dir)
        xsession.xdotool("click", "1")
        server.wait_path(lambda p: p == "/two", xsession.STEP,
                         what="the switch to the second instance")
        app.wait_line(lambda l: l == "rail shown 3", xsession.STEP, start=switched,
                      what="the rail laid out again after the switch")
        xsession.xdotool("mousemove", "--window", window, "700", "500")
        check_tooltip_gone(window, tip, out_dir)

        # The toggle switches to auto-reveal: the rail hides until the pointer has left the edge
        # and touches it again, and hides when the pointer moves on.
        app.wait_line(lambda l: l.startswith("rail-button toggle "), xsession.STEP,
                      what="the toggle")
        toggle = [l.split() for l in app.snapshot() if l.startswith("rail-button toggle ")][-1]
        xsession.xdotool("mousemove", "--window", window, toggle[2], toggle[3])
        for attempt in range(3):
            # A click that lands while the rail is being rebuilt is lost; try again.
            mark = len(app.snapshot())
            xsession.xdotool("click", "1")
            try:
                app.wait_line(lambda l: l == "rail hidden 3", 10, start=mark, what="the rail hidden")
                break
            except AssertionError:
                if attempt == 2:
                    raise
        mark = len(app.snapshot())
        for x in (300, 250, 2):
            xsession.xdotool("mousemove", "--window", window, str(x), "400")
            time.sleep(0.2)  # separate motions, as a hand makes them
        app.wait_line(lambda l: l == "rail shown 3", xsession.STEP, start=mark,
                      what="the rail revealed")
        mark = len(app.snapshot())
        for x in (40, 120, 400):
            xsession.xdotool("mousemove", "--window", window, str(x), "400")
            time.sleep(0.2)  # separate motions, as a hand makes them
        app.wait_line(lambda l: l == "rail hidden 3", xsession.STEP, start=mark,
                      what="the rail hidden again")
        shell_ini = os.path.join(config, "shell.ini")
        xsession.wait_until(lambda: "collapsed=true" in read(shell_ini), "the rail's mode kept",
                            seen=lambda: read(shell_ini))
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "shell_parts_failure.ppm"))
        raise
    finally:
        app.stop()
        daemon.terminate()
        daemon.wait(5)
        server.close()
        neighbour.close()
    print("shell parts: ok")


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
