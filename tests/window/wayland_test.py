#!/usr/bin/python3
"""kolm-desktop on a 1280x800 screen. Under Xvfb: started with --composer it opens the main
window, fitted to the screen, then the composer; a launcher's activation token reaches the window
a hand-off brings forward; --settings=SECTION opens the settings. Under a headless weston
(Wayland, no X server): the chooser renders and fits too, a second launch hands its address over,
--composer shows the composer, the composer comes to the front again after the main window
covered it. SIGTERM leaves no process behind under either.

Usage: wayland_test.py KOLM_DESKTOP OUTPUT_DIR
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

WIDTH, HEIGHT = 1280, 800
SKIP = 77  # CTest's SKIP_RETURN_CODE for this test

# A colour neither the chooser, the composer nor weston's desktop shows.
HUB_COLOUR = (0x12, 0x66, 0x33)
HUB_PAGE = (b"<!doctype html><html><head><meta charset='utf-8'><title>Hub</title></head>"
            b"<body style='background:#126633'></body></html>",
            {"Content-Type": "text/html; charset=utf-8"})


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def bright_pixels(shot, from_row=0):
    width, _, rgb = shot
    return sum(1 for i in range(from_row * width * 3, len(rgb) - 2, 3)
               if rgb[i] > 200 and rgb[i + 1] > 200 and rgb[i + 2] > 200)


def settled(take, what, pred=lambda shot: True):
    """The first screenshot equal to the one before it that pred accepts: the screen at rest."""
    shots = [take()]

    def still():
        shots.append(take())
        return shots[-1][2] == shots[-2][2] and pred(shots[-1]) and shots[-1]

    return xsession.wait_until(still, what, timeout=60, every=0.5)


def launch(app_bin, args, env, cwd, out_dir, name):
    """A second launch: it must hand over and end at once."""
    started = time.monotonic()
    r = subprocess.run([app_bin] + args, cwd=cwd, env=env, capture_output=True, text=True,
                       timeout=60)
    took = time.monotonic() - started
    with open(os.path.join(out_dir, name + ".log"), "w") as f:
        f.write(r.stdout + r.stderr)
    print("%s handed over in %.2f s" % (" ".join(args) or "a launch without arguments", took))
    check(r.returncode == 0, "%s ended with %d: %s" % (args, r.returncode, r.stderr))
    check(took < 15, "%s took %.1fs to hand over" % (args, took))


def stop_and_expect_no_process(app):
    """SIGTERM ends the program with status 0 and every process it started with it."""
    children = xsession.descendants(app.proc.pid)
    check(children, "the program started no web processes")
    app.proc.terminate()
    xsession.expect_clean_exit(app, "the program after SIGTERM")
    xsession.wait_until(lambda: not xsession.alive(children),
                        "the program's processes to end after SIGTERM",
                        seen=lambda: xsession.alive(children))


def fits(box, what):
    """box (x0, y0, x1, y1, x1 and y1 excluded) leaves screen to its sides and below it."""
    x0, _, x1, y1 = box
    check(x1 - x0 < WIDTH and y1 < HEIGHT,
          "%s reaches past the %dx%d screen: %r" % (what, WIDTH, HEIGHT, box))


# The top panel's clock may change at any minute; below it only the program draws.
PANEL = 40


def below_panel(shot):
    return shot[2][PANEL * shot[0] * 3:]


def share(shot, box, pred):
    """The share of the pixels in box that pred accepts."""
    pixels = xsession.box_pixels(shot, box)
    return sum(1 for p in pixels if pred(p)) / max(1, len(pixels))


def hub_colour(p):
    return xsession.near(p, HUB_COLOUR, 10)


def hub_box(shot):
    """Where the hub page shows: the smallest box around the pixels of its colour."""
    width, height, _ = shot
    xs, ys = [], []
    for y in range(0, height, 4):
        for x in range(0, width, 4):
            if hub_colour(xsession.pixel(shot, x, y)):
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


def overlap(a, b):
    x0, y0, x1, y1 = max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3])
    return (x0, y0, x1, y1) if x1 - x0 >= 200 and y1 - y0 >= 200 else None


def dark(p):
    return xsession.luminance(p) < 0.1


def page_drawn(shot, box, what, behind=None):
    """The page of a web view is drawn all over its window: the top and the bottom third of box
    each hold text (dark pixels) and, where the screen before is known, little of what showed
    there before (a view that draws only in patches leaves the rest as it was)."""
    x0, y0, x1, y1 = box
    third = (y1 - y0) // 3
    for name, band in (("top", (x0, y0, x1, y0 + third)), ("bottom", (x0, y1 - third, x1, y1))):
        pixels = xsession.box_pixels(shot, band)
        ink = sum(1 for p in pixels if dark(p))
        check(ink >= 100, "%s: no text in its %s third %r (%d dark pixels)" % (what, name, band, ink))
        if behind is not None:
            before = xsession.box_pixels(behind, band)
            same = sum(1 for p, q in zip(pixels, before) if xsession.near(p, q, 2)) / len(pixels)
            check(same < 0.5, "%s: its %s third %r still shows what was there before (%.0f %%)"
                  % (what, name, band, same * 100))


def window_box(window):
    (w, h), (x, y) = xsession.geometry(window), xsession.position(window)
    return (max(0, x), max(0, y), min(WIDTH, x + w), min(HEIGHT, y + h))


def composer_shows(box):
    """A change of the composer's size (640x520, less what the compositor cuts)."""
    return box and box[2] - box[0] >= 400 and box[3] - box[1] >= 300


def x11_window_fits(app_bin, out_dir):
    """Under X11 the windows are where the program puts them: fully on the screen. The first
    launch with --composer starts the program, then opens the composer."""
    env = {k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"}
    env["KOLM_SHELL_TRACE"] = "1"
    app = xsession.Program([app_bin, "--composer"], os.path.join(out_dir, "x11.log"),
                           cwd=os.environ["HOME"], env=env)
    try:
        window = xsession.find_window("^KOLM AI$", timeout=60)
        _, fit = app.wait_line(lambda l: l.startswith("window-fit "), xsession.STEP,
                               what="the window's size")
        check(fit == "window-fit 1200 720 area %d %d" % (WIDTH, HEIGHT), fit)

        def inside():
            (w, h), (x, y) = xsession.geometry(window), xsession.position(window)
            return (w, h) == (1200, 720) and x >= 0 and y >= 0 and x + w <= WIDTH \
                and y + h <= HEIGHT

        xsession.wait_until(inside, "the window at 1200x720 inside the screen",
                            seen=lambda: (xsession.geometry(window), xsession.position(window)))

        # Bottom centre, 24 pixels above the screen's edge.
        composer = xsession.find_window("^Composer$", timeout=60)
        xsession.wait_until(
            lambda: (xsession.geometry(composer), xsession.position(composer))
            == ((640, 520), ((WIDTH - 640) // 2, HEIGHT - 520 - 24)),
            "the composer at the bottom centre",
            seen=lambda: (xsession.geometry(composer), xsession.position(composer)))

        # The composer draws its whole page. Xvfb composites nothing: the composer is opaque, its
        # card filling the window up to the corners (no black frame).
        app.wait_line(lambda l: l == "composer opaque", xsession.STEP, what="an opaque composer")
        shot_path = os.path.join(out_dir, "x11.ppm")
        box = window_box(composer)

        def composer_drawn():
            shot = xsession.screenshot(shot_path)
            corners = [xsession.pixel(shot, x, y) for x in (box[0] + 1, box[2] - 2)
                       for y in (box[1] + 1, box[3] - 2)]
            if not all(xsession.luminance(p) > 0.8 for p in corners):
                return None
            try:
                page_drawn(shot, box, "the composer")
            except AssertionError:
                return None
            return shot

        shot = xsession.wait_until(composer_drawn, "the composer's card drawn to its corners",
                                   timeout=60, every=0.5)
        page_drawn(shot, box, "the composer")

        # A launcher's activation token reaches the window the hand-off brings forward, as its
        # startup id (which the window manager checks before it gives the focus away).
        handing = {k: v for k, v in env.items() if k != "DESKTOP_STARTUP_ID"}
        handing["XDG_ACTIVATION_TOKEN"] = "kolm-launcher_TIME4242"
        launch(app_bin, ["--composer"], handing, os.environ["HOME"], out_dir, "x11_token")

        def startup_id():
            return subprocess.run(["xprop", "-id", composer, "_NET_STARTUP_ID"],
                                  capture_output=True, text=True).stdout

        xsession.wait_until(lambda: '"kolm-launcher_TIME4242"' in startup_id(),
                            "the composer to carry the launcher's startup id", seen=startup_id)

        launch(app_bin, ["--settings=tunnel"], env, os.environ["HOME"], out_dir, "x11_settings")
        settings = xsession.find_window("^Einstellungen$", timeout=60)
        xsession.wait_until(
            lambda: xsession.geometry(settings) == (1040, 720), "the settings at 1040x720",
            seen=lambda: xsession.geometry(settings))

        def settings_drawn():
            shot = xsession.screenshot(shot_path)
            try:
                page_drawn(shot, window_box(settings), "the settings")
            except AssertionError:
                return None
            return True

        xsession.wait_until(settings_drawn, "the settings page drawn", timeout=60, every=0.5)
        stop_and_expect_no_process(app)
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "x11_failure.ppm"))
        print("the program's trace:\n" + "\n".join(app.snapshot()), file=sys.stderr)
        raise
    finally:
        app.stop()


def wayland(app_bin, out_dir, weston):
    server = xsession.RecordingServer({"/second": HUB_PAGE})
    env = weston.client_env({k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"})
    env["KOLM_SHELL_TRACE"] = "1"
    cwd = os.environ["HOME"]
    shot_path = os.path.join(out_dir, "weston.ppm")

    def shot():
        return weston.screenshot(shot_path)

    below = (0, PANEL, WIDTH, HEIGHT)
    desktop = settled(shot, "the empty desktop at rest")
    app = xsession.Program([app_bin], os.path.join(out_dir, "wayland.log"), cwd=cwd, env=env)
    try:
        _, fit = app.wait_line(lambda l: l.startswith("window-fit "), 60,
                               what="the window's size")
        check(fit == "window-fit 1200 672 area %d %d" % (WIDTH, HEIGHT), fit)
        # The chooser's light card, below the title bar (light too) and the menu bar.
        chooser = settled(shot, "the chooser drawn and at rest",
                          lambda s: bright_pixels(s, from_row=160) > 50000)
        window = xsession.changed_box(desktop, chooser, within=below)
        check(window, "nothing drawn on the screen")
        # Title bar, frame and shadow included: weston leaves the whole window on the screen.
        fits(window, "the main window")

        # The second launch hands its address over; the window navigates.
        launch(app_bin, ["--endpoint", server.url("/second")], env, cwd, out_dir, "second")
        server.wait_path(lambda p: p == "/second", xsession.STEP, what="navigation to /second")
        app.wait_line(lambda l: l.startswith("window "), xsession.STEP,
                      what="the main window brought forward")
        hub = settled(shot, "the hub page at rest", hub_box)

        # --composer: the panel shows where weston puts it.
        launch(app_bin, ["--composer"], env, cwd, out_dir, "composer")
        app.wait_line(lambda l: l == "panel composer new", xsession.STEP, what="the composer")
        composer = settled(shot, "the composer drawn",
                           lambda s: below_panel(s) != below_panel(hub))
        box = xsession.changed_box(hub, composer, within=below)
        check(composer_shows(box),
              "the composer is not on the screen: changed %r" % (box,))
        check(share(composer, box, hub_colour) < 0.5,
              "the composer's place shows the hub page: %r" % (box,))
        # All of its page, not patches of it over the hub page.
        page_drawn(composer, box, "the composer", behind=hub)

        # The main window comes forward and covers it (a launch without arguments, as a click
        # would); the next --composer brings the composer to the front again.
        mark = len(app.snapshot())
        launch(app_bin, [], env, cwd, out_dir, "focus")
        app.wait_line(lambda l: l.startswith("window "), xsession.STEP, start=mark,
                      what="the main window brought forward")
        covered = settled(shot, "the main window over the composer",
                          lambda s: below_panel(s) != below_panel(composer))
        # The window may have been placed anew: what counts is the composer's place on its page.
        page = hub_box(covered)
        place = page and overlap(box, page)
        check(place, "the hub page %r and the composer %r do not overlap" % (page, box))
        check(share(covered, place, hub_colour) > 0.95,
              "the composer still shows over the main window in %r" % (place,))
        mark = len(app.snapshot())
        launch(app_bin, ["--composer"], env, cwd, out_dir, "composer_again")
        app.wait_line(lambda l: l.startswith("panel composer "), xsession.STEP, start=mark,
                      what="the composer brought forward")
        again = settled(shot, "the composer in front again",
                        lambda s: below_panel(s) != below_panel(covered))
        box = xsession.changed_box(covered, again, within=below)
        check(composer_shows(box), "the composer did not come to the front: changed %r" % (box,))
        place = overlap(box, page)
        check(place and share(again, place, hub_colour) < 0.5,
              "the hub page shows where the composer should be: %r" % (place,))

        stop_and_expect_no_process(app)
    except BaseException:
        try:
            weston.screenshot(os.path.join(out_dir, "wayland_failure.ppm"))
            print("screen at the failure: " + os.path.join(out_dir, "wayland_failure.ppm"),
                  file=sys.stderr)
        except Exception as e:  # the failure itself matters more
            print("no screenshot: %s" % e, file=sys.stderr)
        print("the program's trace:\n" + "\n".join(app.snapshot()), file=sys.stderr)
        raise
    finally:
        app.stop()
        server.close()


def main(app_bin, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    x11_window_fits(app_bin, out_dir)
    if not shutil.which("weston") or not shutil.which("weston-screenshooter"):
        print("skipped: weston is not installed (scripts/packages.sh lists it)")
        return SKIP
    weston = xsession.Weston(os.environ[xsession.INNER], WIDTH, HEIGHT,
                             os.path.join(out_dir, "weston.log"))
    try:
        why = weston.wait_ready(60)
        if why:
            print("skipped: weston cannot start here: " + why)
            return SKIP
        wayland(app_bin, out_dir, weston)
    finally:
        weston.stop()
    print("wayland window: ok")
    return 0


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:],
                                 screen="%dx%dx24" % (WIDTH, HEIGHT))
    if rc is not None:
        sys.exit(rc)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
