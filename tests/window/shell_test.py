#!/usr/bin/python3
"""The GTK window shell in a real window under Xvfb, through shell_host.

Usage: shell_test.py SHELL_HOST OUTPUT_DIR
"""

import json
import os
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsession  # noqa: E402

TITLE = "KOLM AI Shell Host"
BACKGROUND = (18, 19, 24)

# A remote page that tries the method binding and tells the server what came back.
REMOTE_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>remote</title></head>
<body style="background:#fff">remote<script>
window.webkit.messageHandlers.kolmApp.postMessage({method: "Echo", args: ["von aussen"]}).then(
  v => fetch("/result?ok=" + encodeURIComponent(JSON.stringify(v))),
  e => fetch("/result?err=" + encodeURIComponent((e && e.message) || String(e))));
</script></body></html>"""


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def reports(host):
    return [json.loads(l[len("report "):]) for l in host.snapshot() if l.startswith("report ")]


def second_launch(host_bin, args, cwd, out_dir, name):
    """A later launch: it hands over its arguments and must end at once with status 0."""
    started = time.monotonic()
    proc = subprocess.run([host_bin] + args, cwd=cwd, capture_output=True, text=True, timeout=20)
    took = time.monotonic() - started
    with open(os.path.join(out_dir, name + ".log"), "w") as f:
        f.write(proc.stdout + proc.stderr)
    check(proc.returncode == 0, "second launch %r ended with %d:\n%s"
          % (args, proc.returncode, proc.stderr[-2000:]))
    check(took < 10, "second launch %r took %.1fs" % (args, took))


def check_page_report(report):
    check(report["echo"] == {"ok": [1, "grün <&>", {"a": None, "b": [True]}]}, report["echo"])
    check(report["slow"] == {"ok": "langsam"}, report["slow"])
    # The slow call blocks its own thread only: the later call is answered first.
    check(report["order"] == ["echo", "slow"], report["order"])
    check(report["fail"] == {"err": "absichtlich gescheitert"}, report["fail"])
    check(report["text"] == {"ok": "nur Text"}, report["text"])
    check(report["unknown"] == {"err": "unbekannte Methode: Nope"}, report["unknown"])
    check(report["malformed"] == {"err": "ungültiger Methodenaufruf"}, report["malformed"])
    check(report["data"] == {"type": "application/json", "body": {"answer": 42}}, report["data"])
    check("err" in report["missing"], "an unknown embedded path must fail: %r" % report["missing"])
    check(report["href"] == "kolm-app://app/index.html", report["href"])


def main(host_bin, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    server = xsession.RecordingServer({
        "/remote.html": (REMOTE_PAGE, {"Content-Type": "text/html; charset=utf-8",
                                       "Set-Cookie": "kolm_probe=1; Max-Age=3600; Path=/"}),
        "/result": (b"", {"Access-Control-Allow-Origin": "*"}),
    })
    # The spots where the view's colour shows once the page is painted: from the first frame on
    # they show that colour or nothing at all (the bare root window), never the theme's grey.
    spots = ((1300, 800), (700, 500), (20, 880))
    frames = xsession.Frames(os.path.join(out_dir, "shell_first_frames.ppm"), spots)
    log = os.path.join(out_dir, "shell_host.log")
    host = xsession.Program([host_bin], log)
    try:
        host.wait_line(lambda l: l.startswith("startup "), 60, what="startup")
        host.wait_line(lambda l: l.startswith("report "), 60, what="the page's report")
        check_page_report(reports(host)[0])

        window = xsession.find_window(TITLE)
        xsession.wait_until(lambda: xsession.geometry(window) == (1440, 900), "the default size",
                            seen=lambda: xsession.geometry(window))

        def hints():
            return subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"],
                                  capture_output=True, text=True, check=True).stdout

        xsession.wait_until(lambda: "minimum size: 960 by 640" in hints(), "the minimum size",
                            seen=hints)
        # The page has no background of its own; the view's colour shows through once the page
        # is painted (its white input field appears).
        shot_path = os.path.join(out_dir, "shell_window.ppm")

        def painted():
            shot = xsession.screenshot(shot_path)
            seen = [xsession.pixel(shot, 100, 60)] + [xsession.pixel(shot, x, y) for x, y in spots]
            return seen == [(255, 255, 255)] + [BACKGROUND] * len(spots), seen

        last = []
        xsession.wait_until(lambda: last.append(painted()) or last[-1][0],
                            "the page painted on the view's background (pixels at 100,60 and %r)"
                            % (spots,), seen=lambda: (last[-1][1], shot_path), every=0.5)
        seen = frames.stop()
        odd = [f for f in seen if any(p not in (BACKGROUND, (0, 0, 0)) for p in f)]
        check(not odd, "frames before the page showed other colours at %r: %r" % (spots, odd[:5]))
        check(xsession.theme_errors(log) == [], "GTK could not read the window's style: %r"
              % xsession.theme_errors(log))

        # Script evaluation through a second launch, with its arguments and working folder.
        cwd = os.environ["HOME"]
        second_launch(host_bin, ["eval", "window.webkit.messageHandlers.kolmApp.postMessage("
                                 "{method: 'Report', args: ['evaluated']})"], cwd, out_dir,
                      "second_eval")
        _, line = host.wait_line(lambda l: l.startswith("second "), xsession.STEP,
                                 what="second launch")
        check(line.endswith(" " + cwd + " background"), line)
        args = json.loads(line.split(" ", 1)[1].rsplit(" ", 2)[0])
        check(args[0] == host_bin and args[1:2] == ["eval"], args)
        host.wait_line(lambda l: l == 'report "evaluated"', xsession.STEP, what="evaluated report")

        # A remote page sees the handler but may not call: the hook is never reached.
        calls_before = sum(1 for l in host.snapshot() if l.startswith("call "))
        second_launch(host_bin, ["eval", "window.location.replace(%s)"
                                 % json.dumps(server.url("/remote.html"))], cwd, out_dir,
                      "second_remote")
        result = server.wait_path(lambda p: p.startswith("/result?"), 30, what="remote result")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(result).query)
        check(query == {"err": ["nicht erlaubt"]}, result)
        check(sum(1 for l in host.snapshot() if l.startswith("call ")) == calls_before,
              "a remote page reached call_method")

        # Back to the start page, then a reload: each load runs the page (and its report) again.
        for op, want in (("start", 2), ("reload", 3)):
            second_launch(host_bin, [op], cwd, out_dir, "second_" + op)
            xsession.wait_until(lambda: len([r for r in reports(host) if r != "evaluated"]) >= want,
                                "report %d after %s" % (want, op), seen=lambda: reports(host))
            check_page_report(reports(host)[-1])

        # The chooser answers the path typed into it, and an empty path when cancelled.
        chosen = os.path.join(cwd, "gewählt.txt")
        with open(chosen, "w") as f:
            f.write("x")
        want = "picked " + json.dumps(chosen, ensure_ascii=False)
        # xdotool types "ä" through a key it maps for the moment and maps back; on a loaded
        # machine the chooser may read the key after that and drop the letter. Such a pick
        # answers another path, and the pick is made again.
        for pick in range(3):
            start = len(host.snapshot())
            second_launch(host_bin, ["pick"], cwd, out_dir, "second_pick")
            dialog = xsession.find_window("^Datei auswählen$", timeout=30)
            xsession.xdotool("windowfocus", "--sync", dialog)
            time.sleep(0.5)  # the chooser builds its location field after mapping; nothing tells when
            xsession.xdotool("key", "ctrl+l")
            xsession.xdotool("type", "--delay", "20", chosen)
            # The location field's completion may take the first Return.
            for attempt in range(5):
                time.sleep(0.5)  # let a completion pop-up settle before the next Return
                xsession.xdotool("key", "Return")
                try:
                    _, got = host.wait_line(lambda l: l.startswith("picked "), 10, start=start,
                                            what="the chosen path")
                    break
                except AssertionError:
                    if attempt == 4:
                        raise
            if got == want:
                break
            check(pick < 2, "the chooser answered %r, not %r" % (got, want))
        second_launch(host_bin, ["pickdir"], cwd, out_dir, "second_pickdir")
        dialog = xsession.find_window("^Ordner auswählen$", timeout=30)
        for attempt in range(3):
            # An Escape that arrives before the dialog has the keyboard is lost; press it again
            # while the dialog is still there.
            xsession.xdotool("windowfocus", "--sync", dialog)
            xsession.xdotool("key", "Escape")
            try:
                host.wait_line(lambda l: l == 'picked ""', 10, what="the empty path on cancel")
                break
            except AssertionError:
                gone = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                       "^Ordner auswählen$"], capture_output=True).returncode != 0
                if gone or attempt == 2:
                    host.wait_line(lambda l: l == 'picked ""', xsession.STEP,
                                   what="the empty path on cancel")
                    break

        # Launches at the same time are handed over one after another.
        procs = [subprocess.Popen([host_bin, "show"], cwd=cwd, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL) for _ in range(3)]
        check([xsession.wait_exit(p, 20) for p in procs] == [0, 0, 0], "parallel launches")
        xsession.wait_until(lambda: sum(1 for l in host.snapshot() if l.startswith("second ")) >= 7,
                            "every launch handed over (7 second-launch lines)",
                            seen=lambda: [l for l in host.snapshot() if l.startswith("second ")])

        lines = host.snapshot()
        check("overlap" not in lines, "hooks that must run one at a time overlapped")
        # startup, dom_ready, second launches and method calls never run on the UI thread.
        check(all(l.endswith(" background") for l in lines
                  if l.split(" ", 1)[0] in ("startup", "dom_ready", "second", "call")), lines)
        check(sum(1 for l in lines if l.startswith("startup ")) == 1, "startup more than once")
        # Loads: start page, remote page, start page again, reload.
        check(sum(1 for l in lines if l.startswith("dom_ready ")) == 4,
              [l for l in lines if l.startswith("dom_ready ")])

        # Closing the window ends the program.
        xsession.close_window(window)
        check(xsession.wait_exit(host.proc, xsession.STEP) == 0, "exit status after closing")
        host.wait_line(lambda l: l == "exit", xsession.STEP, what="exit")

        # The web view's cookies were kept on disk under XDG_DATA_HOME.
        store = os.path.join(os.environ["XDG_DATA_HOME"], "Kolm", "webkit")
        found = False
        for name in ("cookies.sqlite", "cookies.sqlite-wal"):
            path = os.path.join(store, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    found = found or b"kolm_probe" in f.read()
        check(found, "no persistent cookie in %s: %r" % (store, os.listdir(store)
                                                            if os.path.isdir(store) else None))
        check(os.path.isdir(os.path.join(os.environ["XDG_CACHE_HOME"], "Kolm", "webkit")),
              "cache folder")
    except BaseException:
        xsession.failure_screenshot(os.path.join(out_dir, "shell_failure.ppm"))
        raise
    finally:
        frames.stop()
        host.stop()
        server.close()

    # Without a display the shell reports an error instead of aborting.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc = subprocess.run([host_bin], env=env, capture_output=True, text=True, timeout=20)
    check(proc.returncode == 1, "status without display: %d" % proc.returncode)
    check("Error: Das Fenster kann nicht geöffnet werden" in proc.stderr, proc.stderr)
    print("window shell: ok")


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
