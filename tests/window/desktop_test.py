#!/usr/bin/python3
"""kolm-desktop in a real window under Xvfb: the chooser opens a typed address, saving it once its
page arrived; an address that refuses or never answers brings the chooser back and saves nothing.
A second launch with --endpoint makes the running window navigate.

Usage: desktop_test.py KOLM_DESKTOP OUTPUT_DIR
"""

import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

HUB_PAGE = (b"<!doctype html><html><head><meta charset='utf-8'><title>Hub</title></head>"
            b"<body>hub</body></html>", {"Content-Type": "text/html; charset=utf-8"})


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def bright_pixels(shot):
    _, _, rgb = shot
    return sum(1 for i in range(0, len(rgb) - 2, 3)
               if rgb[i] > 200 and rgb[i + 1] > 200 and rgb[i + 2] > 200)


def wait_for_chooser(out_dir, timeout):
    """Waits until the chooser is drawn and at rest: its headline and fields make many bright
    pixels, and two screenshots a second apart are equal (the boot view keeps pulsing)."""
    path = os.path.join(out_dir, "desktop_chooser.ppm")
    deadline = time.monotonic() + timeout
    last = None
    while True:
        shot = xsession.screenshot(path)
        if last is not None and shot[2] == last[2] and bright_pixels(shot) > 3000:
            return
        check(time.monotonic() < deadline, "the chooser did not appear; see " + path)
        last = shot
        time.sleep(1)  # "at rest" means unchanged over this long


def saved_endpoint():
    path = os.path.join(os.environ["XDG_CONFIG_HOME"], "Kolm", "desktop.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("endpoint")
    except FileNotFoundError:
        return None


def wait_saved(want):
    xsession.wait_until(lambda: saved_endpoint() == want, "desktop.json to hold %r" % want,
                        seen=saved_endpoint, every=0.2)


def main(app_bin, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    server = xsession.RecordingServer({"/first": HUB_PAGE, "/second": HUB_PAGE})
    env = {k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"}
    env["KOLM_SHELL_TRACE"] = "1"
    cwd = os.environ["HOME"]
    app = xsession.Program([app_bin], os.path.join(out_dir, "desktop.log"), cwd=cwd, env=env)
    try:
        window = xsession.find_window("^KOLM AI$", timeout=60)
        wait_for_chooser(out_dir, 60)
        errors = xsession.theme_errors(os.path.join(out_dir, "desktop.log"))
        check(errors == [], "GTK could not read the window's style: %r" % errors)

        def open_typed(address, arrived):
            """Types the address into the chooser and submits it. The chooser focuses its field
            with the text selected: typing replaces it. Without a window manager the first keys
            can arrive before the view has the keyboard; then the field still holds its text and
            the whole entry is typed again."""
            for attempt in range(3):
                xsession.xdotool("windowfocus", "--sync", window)
                time.sleep(0.5)  # the view takes the keyboard after the focus; nothing tells when
                xsession.xdotool("key", "ctrl+a")
                xsession.xdotool("type", "--delay", "40", address)
                xsession.xdotool("key", "Return")
                try:
                    return arrived(20)
                except AssertionError:
                    if attempt == 2:
                        raise

        def back_at_chooser(why):
            mark = len(app.snapshot())

            def wait(limit):
                app.wait_line(lambda l: l == "start page load failed " + why, limit, start=mark,
                              what="the load to fail (%s)" % why)
            return wait

        # A refused address: back at the chooser with the reason, nothing saved.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        refused = closed.getsockname()[1]
        closed.close()
        open_typed("127.0.0.1:%d" % refused, back_at_chooser("error"))
        wait_for_chooser(out_dir, 30)
        check(saved_endpoint() is None, "a refused address was saved: %r" % saved_endpoint())

        # One that takes the connection and never answers: given up after 15 seconds.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        try:
            started = time.monotonic()
            open_typed("127.0.0.1:%d" % silent.getsockname()[1],
                       lambda limit: back_at_chooser("time-out")(40))
            took = time.monotonic() - started
            check(14 < took < 30, "the silent address was given up after %.1fs" % took)
        finally:
            silent.close()
        wait_for_chooser(out_dir, 30)
        check(saved_endpoint() is None, "a silent address was saved: %r" % saved_endpoint())

        open_typed("127.0.0.1:%d/first" % server.port,
                   lambda limit: server.wait_path(lambda p: p == "/first", limit,
                                                  what="the typed address"))
        wait_saved(server.url("/first"))

        # A second launch hands its address over and ends at once.
        started = time.monotonic()
        second = subprocess.run([app_bin, "--endpoint", server.url("/second")], cwd=cwd, env=env,
                                capture_output=True, text=True, timeout=30)
        took = time.monotonic() - started
        with open(os.path.join(out_dir, "desktop_second.log"), "w") as f:
            f.write(second.stdout + second.stderr)
        check(second.returncode == 0, "second launch ended with %d" % second.returncode)
        check(took < 10, "second launch took %.1fs" % took)
        server.wait_path(lambda p: p == "/second", xsession.STEP, what="navigation to /second")
        wait_saved(server.url("/second"))
        # Checked after the navigation, by which time a second window would be mapped.
        windows = xsession.xdotool("search", "--onlyvisible", "--name", "^KOLM AI$").split()
        check(windows == [window], "windows after the second launch: %r" % windows)

        # Closing the window ends the program.
        xsession.close_window(window)
        xsession.expect_clean_exit(app, "the program after closing the window")
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "desktop_failure.ppm"))
        raise
    finally:
        app.stop()
        server.close()
    print("desktop window: ok")


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
