#!/usr/bin/python3
"""Start time, memory and idle CPU of the windowed program under Xvfb, per configuration:

- a fresh profile on the chooser: seconds from the launch until the window shows, until the
  page first draws into it and until the screen matches the settled one (screenshots one after
  another, about ten a second), then RSS and PSS (smaps_rollup) of kolm-desktop and every WebKit
  web and network process after IDLE seconds, and their CPU;
- the same run with the settings panel open (Ctrl+,), again after IDLE seconds;
- a warm start (the profile of the run before) on a hub page: the same times, memory.

Configurations: "default" (the program's own choice), "never" and "always"
(KOLM_WEBKIT_HW_ACCEL), "web-browser" (KOLM_WEBKIT_CACHE_MODEL).

Usage: bench/shell_memory.py BUILD/src/app/kolm-desktop [IDLE_SECONDS [CONFIG...]]
"""

import json
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "window"))
import xsession  # noqa: E402

HUB = (b"<!doctype html><html><head><meta charset='utf-8'><title>Hub</title></head><body>"
       b"<h1>Hub</h1><p>" + b"Lorem ipsum dolor sit amet. " * 200 + b"</p></body></html>",
       {"Content-Type": "text/html; charset=utf-8"})
TICK = os.sysconf("SC_CLK_TCK")
CONFIGS = {
    "default": {},
    "never": {"KOLM_WEBKIT_HW_ACCEL": "never"},
    "always": {"KOLM_WEBKIT_HW_ACCEL": "always"},
    "web-browser": {"KOLM_WEBKIT_CACHE_MODEL": "web-browser"},
}
# Screens are compared on a grid of every STEP-th pixel.
STEP = 16


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except OSError:
            pass
    return out


def tree(pid):
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children(p))
    return found


def name(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def memory(pid):
    vals = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:"):
                vals[parts[0][:-1].lower()] = int(parts[1]) // 1024
    return vals


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Frames:
    """Screenshots taken one after another from the launch on, each with its time."""

    def __init__(self, out_dir):
        self.shots = []
        self._dir = out_dir
        self._stop = threading.Event()
        self._started = time.monotonic()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            path = os.path.join(self._dir, "frame.ppm")
            shot = xsession.screenshot(path)
            self.shots.append((time.monotonic() - self._started, grid(shot)))

    def stop(self):
        self._stop.set()
        self._thread.join()

    def matched_at(self, share):
        """When the screen first matched the last one on this share of the grid (within 12 per
        channel)."""
        final = self.shots[-1][1]
        for t, g in self.shots:
            same = sum(1 for a, b in zip(g, final)
                       if abs(a[0] - b[0]) <= 12 and abs(a[1] - b[1]) <= 12
                       and abs(a[2] - b[2]) <= 12)
            if same >= share * len(final):
                return t
        return None

    def times(self):
        """When the window first showed, when the page first drew into it and when the screen
        matched the settled one (97 %; entry animations over)."""
        first = self.shots[0][1]
        mapped = next(((t, g) for t, g in self.shots if g != first), (None, None))
        drawn = next((t for t, g in self.shots
                      if mapped[0] is not None and t > mapped[0] and g != mapped[1]), None)
        return mapped[0], drawn, self.matched_at(0.97)


def grid(shot):
    width, height, _ = shot
    return [xsession.pixel(shot, x, y) for y in range(0, height, STEP)
            for x in range(0, width, STEP)]


def idle_rows(app, idle):
    procs = tree(app.proc.pid)
    before = {p: cpu(p) for p in procs}
    time.sleep(idle)
    rows = []
    for p in tree(app.proc.pid):
        if p not in before:
            continue
        m = memory(p)
        rows.append((name(p), m["rss"], m["pss"], cpu(p) - before[p]))
    return rows


def report(title, rows, idle):
    total_cpu = sum(r[3] for r in rows)
    print("%s, after %d s idle (CPU over them: %.2f s = %.2f %%):"
          % (title, idle, total_cpu, 100 * total_cpu / idle))
    for n, rss, pss, c in rows:
        print("  %-22s RSS %4d MiB  PSS %4d MiB  CPU %.2f s" % (n, rss, pss, c))
    print("  %-22s RSS %4d MiB  PSS %4d MiB" % ("all", sum(r[1] for r in rows),
                                                sum(r[2] for r in rows)))
    sys.stdout.flush()


def launch(app_bin, env, out_dir, log):
    frames = Frames(out_dir)
    app = xsession.Program([app_bin], os.path.join(out_dir, log), cwd=env["HOME"], env=env)
    try:
        xsession.find_window("^KOLM AI$", timeout=60)
        time.sleep(8)  # the page settles
    finally:
        frames.stop()
    return app, frames.times()


def seconds(times):
    return "window %s s, page drawn %s s, settled %s s" % tuple(
        "%.2f" % t if t is not None else "?" for t in times)


def run_config(app_bin, config, page, idle, out_dir):
    root = os.path.join(out_dir, "profile-" + config)
    shutil.rmtree(root, ignore_errors=True)
    env = {k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"}
    env.update(CONFIGS[config])
    for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
        env[var] = os.path.join(root, sub)
        os.makedirs(env[var])
    app, shown = launch(app_bin, env, out_dir, "chooser.log")
    try:
        print("[%s] fresh profile, chooser: %s" % (config, seconds(shown)))
        report("[%s] chooser" % config, idle_rows(app, idle), idle)
        xsession.xdotool("key", "ctrl+comma")
        xsession.find_window("^Einstellungen$", timeout=60)
        report("[%s] chooser with the settings open" % config, idle_rows(app, idle), idle)
    finally:
        app.stop()

    config_dir = os.path.join(env["XDG_CONFIG_HOME"], "Kolm")
    os.makedirs(config_dir, exist_ok=True)
    with open(os.path.join(config_dir, "desktop.json"), "w") as f:
        json.dump({"endpoint": page}, f)
    app, shown = launch(app_bin, env, out_dir, "hub.log")
    try:
        print("[%s] warm start, hub page: %s" % (config, seconds(shown)))
        report("[%s] hub page" % config, idle_rows(app, idle), idle)
    finally:
        app.stop()


def main(app_bin, idle, configs):
    out_dir = os.path.join(os.environ["HOME"], "bench")
    os.makedirs(out_dir, exist_ok=True)
    server = xsession.RecordingServer({"/hub": HUB})
    try:
        for config in configs:
            run_config(app_bin, config, server.url("/hub"), idle, out_dir)
    finally:
        server.close()


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 60,
         sys.argv[3:] or ["default", "never"])
