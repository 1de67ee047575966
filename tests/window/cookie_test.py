#!/usr/bin/python3
"""The hub's session cookies in the windowed program: a page of the test hub sets a cookie in the
main window, /api/spaces of the running program then reaches the hub with it, and after a
restart the cookie is still in the store (the hub sets it on the first visit only). A second
cookie that expires after 20 seconds goes along until then and never after, as a browser
would send it.

Usage: cookie_test.py KOLM_DESKTOP TEST_HUB_SERVER OUTPUT_DIR
"""

import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

COOKIE = "kolm_session=c00kie-4-test"
EXPIRING = "kurz=20s"


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def local_api(settings_url):
    u = urllib.parse.urlparse(settings_url)
    token = urllib.parse.parse_qs(u.query)["token"][0]
    return "http://%s" % u.netloc, token


def spaces(base, token):
    req = urllib.request.Request(base + "/api/spaces", headers={"X-Kolm-Token": token})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def hub_cookies(hub_url):
    """The Cookie header of every spaces request the hub got, in order."""
    path = urllib.parse.quote("/api/trpc/space.mySpaces")
    with urllib.request.urlopen("%s/test/requests?path=%s" % (hub_url, path), timeout=30) as r:
        return [e["cookie"] for e in json.load(r)]


def wait_spaces(base, token, timeout):
    last = []
    xsession.wait_until(lambda: last.append(spaces(base, token)) or last[-1][0] == 200,
                        "/api/spaces to answer 200", timeout=timeout, seen=lambda: last[-1],
                        every=0.3)
    return last[-1][1]


def start_app(app_bin, args, out_dir, name):
    env = {k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"}
    env["KOLM_PRINT_SETTINGS_URL"] = "1"
    app = xsession.Program([app_bin] + args, os.path.join(out_dir, name), cwd=os.environ["HOME"],
                           env=env)
    _, line = app.wait_line(lambda l: "token=" in l, 60, what="the settings address")
    return app, line


def main(app_bin, hub_bin, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    hub_log = open(os.path.join(out_dir, "cookie_hub.log"), "w")
    hub = subprocess.Popen([hub_bin, "--expiring", EXPIRING, COOKIE], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=hub_log, text=True)
    hub_url = hub.stdout.readline().strip()
    app = None
    try:
        check(hub_url.startswith("http://127.0.0.1:"), "test hub address: %r" % hub_url)
        app, settings = start_app(app_bin, ["--endpoint", hub_url], out_dir, "cookie_first.log")
        base, token = local_api(settings)
        snapshot = wait_spaces(base, token, 60)
        answered = time.monotonic()
        check([s["id"] for s in snapshot["spaces"]] == ["space-a", "space-b"],
              "spaces: %r" % snapshot["spaces"])
        first = hub_cookies(hub_url)[-1]
        check(COOKIE in first.split("; ") and EXPIRING in first.split("; "),
              "cookies while both are valid: %r" % first)
        time.sleep(max(0.0, 21 - (time.monotonic() - answered)))
        check(spaces(base, token)[0] == 200, "spaces once the short cookie expired")
        later = hub_cookies(hub_url)[-1]
        check(later.split("; ") == [COOKIE], "cookies once the short one expired: %r" % later)

        window = xsession.find_window("^KOLM AI$", timeout=30)
        xsession.close_window(window)
        xsession.expect_clean_exit(app, "the program after closing the window")
        app.stop()

        # The hub sets no cookie any more: only the stored one can make this succeed.
        app, settings = start_app(app_bin, [], out_dir, "cookie_second.log")
        base, token = local_api(settings)
        snapshot = wait_spaces(base, token, 60)
        check(len(snapshot["spaces"]) == 2, "spaces after the restart: %r" % snapshot["spaces"])
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "cookie_failure.ppm"))
        raise
    finally:
        if app:
            app.stop()
        hub.stdin.close()
        hub.wait(10)
        hub_log.close()
    print("cookie store: ok")


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
