#!/usr/bin/python3
"""Memory and idle CPU of the windowed program: RSS and PSS of kolm-desktop and of WebKit's web
and network processes after 60 s idle, with the chooser and with a hub page open, for the WebKit
cache models; CPU of all of them over the 60 s.

Usage: bench/shell_memory.py BUILD/src/app/kolm-desktop [IDLE_SECONDS]
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "window"))
import xsession  # noqa: E402

HUB = (b"<!doctype html><html><head><meta charset='utf-8'><title>Hub</title></head><body>"
       b"<h1>Hub</h1><p>" + b"Lorem ipsum dolor sit amet. " * 200 + b"</p></body></html>",
       {"Content-Type": "text/html; charset=utf-8"})
TICK = os.sysconf("SC_CLK_TCK")
# Cache model, optionally "/never" for no hardware acceleration.
MODELS = ("web-browser", "document-browser", "document-browser/never")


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


def measure(app_bin, page, model, idle, out_dir):
    env = {k: v for k, v in os.environ.items() if k != "KOLM_OPEN_URL"}
    env["KOLM_WEBKIT_CACHE_MODEL"], _, hw = model.partition("/")
    if hw:
        env["KOLM_WEBKIT_HW_ACCEL"] = hw
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "Kolm")
    os.makedirs(config, exist_ok=True)
    path = os.path.join(config, "desktop.json")
    if page:
        with open(path, "w") as f:
            json.dump({"endpoint": page}, f)
    elif os.path.exists(path):
        os.remove(path)
    app = xsession.Program([app_bin], os.path.join(out_dir, "memory.log"),
                           cwd=os.environ["HOME"], env=env)
    try:
        xsession.find_window("^KOLM AI$", timeout=60)
        time.sleep(5)  # the page settles
        procs = tree(app.proc.pid)
        before = {p: cpu(p) for p in procs}
        time.sleep(idle)
        procs = [p for p in tree(app.proc.pid) if p in before]
        rows = []
        for p in procs:
            m = memory(p)
            rows.append((name(p), m["rss"], m["pss"], cpu(p) - before[p]))
        return rows
    finally:
        app.stop()


def main(app_bin, idle):
    out_dir = os.path.join(os.environ["HOME"], "bench")
    os.makedirs(out_dir, exist_ok=True)
    server = xsession.RecordingServer({"/hub": HUB})
    try:
        for page_name, page in (("chooser", None), ("hub page", server.url("/hub"))):
            for model in MODELS:
                rows = measure(app_bin, page, model, idle, out_dir)
                total_cpu = sum(r[3] for r in rows)
                print("%s, cache model %s, after %d s idle (CPU over them: %.2f s = %.2f %%):"
                      % (page_name, model, idle, total_cpu, 100 * total_cpu / idle))
                for n, rss, pss, c in rows:
                    print("  %-22s RSS %4d MiB  PSS %4d MiB  CPU %.2f s" % (n, rss, pss, c))
                print("  %-22s RSS %4d MiB  PSS %4d MiB" % ("all", sum(r[1] for r in rows),
                                                            sum(r[2] for r in rows)))
                sys.stdout.flush()
    finally:
        server.close()


if __name__ == "__main__":
    rc = xsession.run_in_session(os.path.abspath(__file__), sys.argv[1:])
    if rc is not None:
        sys.exit(rc)
    main(os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 60)
