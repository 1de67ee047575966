#!/usr/bin/python3
"""What a screen reader finds in kolm-desktop, read through AT-SPI (at-spi2-core on the private
bus, python3-pyatspi) as Orca reads it: the instance rail's buttons are named by their host, or
host:port where two share a host, the active one selected; the rail's toggle is a toggle button
pressed while the rail is pinned; the composer's chips are buttons that tell whether their picker
is expanded.

Usage: a11y_test.py KOLM_DESKTOP OUTPUT_DIR
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

HTML = {"Content-Type": "text/html; charset=utf-8"}
PAGE = b"<!doctype html><html><head><meta charset='utf-8'><title>Hub</title></head><body>hub</body></html>"


def asked(fn):
    """fn's answer, or None when an application went away while it was asked (a bus service
    that ends, a second launch that hands over): the probe is asked again."""
    from gi.repository import GLib  # pylint: disable=import-outside-toplevel
    def probe():
        try:
            return fn()
        except GLib.GError:
            return None
    return probe


def application(pyatspi, pid):
    """The program's accessible application, once its bridge has registered it."""
    def find():
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and asked(app.get_process_id)() == pid:
                return app
        return None
    return xsession.wait_until(asked(find), "the program in the accessibility tree", timeout=60)


def descendants(pyatspi, root, pred):
    """Matches below root; a web page's process that goes away while the tree is walked (a page
    being replaced) drops its part of the tree instead of failing the walk. A defunct accessible
    answers with an error or a child count of -1 (which list() turns into a ValueError)."""
    from gi.repository import GLib  # pylint: disable=import-outside-toplevel
    root.clear_cache()
    found = []

    def walk(acc):
        try:
            children = list(acc)
        except (GLib.Error, ValueError):
            return
        for child in children:
            if child is None:
                continue
            try:
                if pred(child):
                    found.append(child)
            except (GLib.Error, ValueError):
                continue
            walk(child)
    walk(root)
    return found


# Newer at-spi2 spells some roles shorter; the roles are the same.
ROLE_NAMES = {"button": "push button"}


def describe(pyatspi, acc):
    acc.clear_cache()
    states = sorted(pyatspi.stateToString(s) for s in acc.getState().getStates())
    role = acc.getRoleName()
    return (ROLE_NAMES.get(role, role), acc.name, states)


def rail(pyatspi, app):
    """The rail's buttons, as (role, name, states), in the rail's order."""
    frame = [c for c in app if c is not None and c.name == "KOLM AI"]
    if not frame:
        return []
    buttons = descendants(pyatspi, frame[0], lambda a: a.getRole() in (
        pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON) and a.getRoleName() != "")
    return [describe(pyatspi, b) for b in buttons]


def interesting(states):
    return [s for s in states if s in ("selectable", "selected", "pressed", "checked",
                                       "expandable", "expanded")]


def press(pyatspi, root, role, name):
    # A walk that met a part of the tree going away may have missed it: walk again.
    def one():
        found = descendants(pyatspi, root, lambda a: a.getRole() == role and a.name == name)
        return found if len(found) == 1 else None
    found = xsession.wait_until(one, "one %s %r" % (role, name), seen=lambda: descendants(
        pyatspi, root, lambda a: a.getRole() == role and a.name == name))
    found[0].queryAction().doAction(0)


def main(app_bin, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    import pyatspi  # pylint: disable=import-outside-toplevel

    server = xsession.RecordingServer({"/hub": (PAGE, HTML), "/two": (PAGE, HTML)})
    neighbour = xsession.RecordingServer({"/": (PAGE, HTML)})
    hub, two, third = server.url("/hub"), "http://localhost:%d/two" % server.port, neighbour.url("/")
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "Kolm")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "desktop.json"), "w") as f:
        json.dump({"endpoint": hub, "instances": [hub, two, third], "sidebar": True}, f)

    env = {k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"}
    env["KOLM_SHELL_TRACE"] = "1"
    app = xsession.Program([app_bin], os.path.join(out_dir, "a11y.log"), cwd=os.environ["HOME"],
                           env=env)
    second = None
    try:
        xsession.find_window("^KOLM AI$", timeout=60)
        root = application(pyatspi, app.proc.pid)
        here, near = "127.0.0.1:%d" % server.port, "127.0.0.1:%d" % neighbour.port

        def rail_is(want):
            return xsession.wait_until(
                asked(lambda: [(r, n, interesting(s)) for r, n, s in rail(pyatspi, root)] == want),
                "the rail's buttons as %r" % (want,),
                seen=lambda: rail(pyatspi, root))

        # Glyphs and initials are not names: the host (host:port where two share it) is.
        pinned = ("toggle button", "Instanzleiste anheften", ["checked", "pressed"])
        rail_is([("push button", here, ["selectable", "selected"]),
                 ("push button", "localhost", ["selectable"]),
                 ("push button", near, ["selectable"]), pinned])

        # Switching instance moves the selection; the toggle's state follows the rail's mode.
        press(pyatspi, root, pyatspi.ROLE_PUSH_BUTTON, "localhost")
        rail_is([("push button", here, ["selectable"]),
                 ("push button", "localhost", ["selectable", "selected"]),
                 ("push button", near, ["selectable"]), pinned])
        press(pyatspi, root, pyatspi.ROLE_TOGGLE_BUTTON, "Instanzleiste anheften")
        # Auto-reveal hides the rail; a hidden widget still answers with its states.
        toggle_states = lambda: [interesting(s) for r, _, s in rail(pyatspi, root)  # noqa: E731
                                 if r == "toggle button"]
        xsession.wait_until(asked(lambda: toggle_states() == [[]]), "the toggle released",
                            seen=toggle_states)
        press(pyatspi, root, pyatspi.ROLE_TOGGLE_BUTTON, "Instanzleiste anheften")
        rail_is([("push button", here, ["selectable"]),
                 ("push button", "localhost", ["selectable", "selected"]),
                 ("push button", near, ["selectable"]), pinned])

        # The composer, opened by a second launch: its chips tell whether the picker is open.
        second = xsession.Program([app_bin, "--composer"], os.path.join(out_dir, "second.log"),
                                  cwd=os.environ["HOME"], env=env)
        xsession.find_window("^Composer$", timeout=60)
        chip = "Assistent wählen: Persönlicher Assistent"

        def chip_states():
            found = descendants(pyatspi, root, lambda a: a.name == chip)
            return [describe(pyatspi, a) for a in found]

        xsession.wait_until(asked(lambda: [(r, interesting(s)) for r, _, s in chip_states()] ==
                                  [("push button", ["expandable"])]),
                            "the assistant chip, collapsed", seen=chip_states)
        press(pyatspi, root, pyatspi.ROLE_PUSH_BUTTON, chip)
        xsession.wait_until(asked(lambda: [(r, interesting(s)) for r, _, s in chip_states()] ==
                                  [("push button", ["expandable", "expanded"])]),
                            "the assistant chip, expanded", seen=chip_states)
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "a11y_failure.ppm"))
        raise
    finally:
        if second:
            second.stop()
        app.stop()
    print("a11y: ok")


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
