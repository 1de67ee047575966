#!/usr/bin/env python3
"""How the headless agent's costs grow with what it carries, each row beside its floor.

    bench/scaling.py [--bin PATH] [--rounds N] [--only start,write,idle]

Rows:
  start N        CPU of kolm-desktop --headless from exec until idle, with N saved SQLite
                 profiles; the floor is the 100-profile figure scaled linearly.
  write N        median of POST /api/notify (one writer, each waiting for its fsync) with N
                 profiles; the floor is a bare write + fsync + rename of the same bytes.
  idle F/N       CPU over 10 s while idle with F watched folders that do not exist and N
                 profiles; the floor is 0.

Everything runs in private folders on loopback; no hub is reached (no endpoint is set) and no
companion tool is started (KOLM_CLI_BIN names a missing file).
"""
import argparse
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def cpu_seconds(pid):
    """CPU time of the process's live threads, to the nanosecond (schedstat's first field)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def make_config(root, profiles, folders):
    conf = os.path.join(root, "config", "Kolm")
    os.makedirs(conf, mode=0o700)
    dbs = os.path.join(root, "dbs")
    os.makedirs(dbs)
    saved = {}
    for i in range(profiles):
        path = os.path.join(dbs, f"p{i}.sqlite")
        sqlite3.connect(path).close()
        pid = f"profile-{i:05d}"
        saved[pid] = {"id": pid, "name": f"Profil {i}", "engine": "sqlite", "path": path}
    doc = {"profiles": saved,
           "folders": [{"id": f"folder-{i}", "path": os.path.join(root, "missing", str(i)),
                        "spaceId": "s1", "spaceName": "Ablage", "enabled": True}
                       for i in range(folders)]}
    with open(os.path.join(conf, "connections.json"), "w") as f:
        json.dump(doc, f, indent=2)
    return conf


class Agent:
    def __init__(self, binary, root):
        env = {"PATH": "/usr/bin:/bin", "HOME": root, "LANG": "C.UTF-8",
               "XDG_CONFIG_HOME": os.path.join(root, "config"),
               "XDG_STATE_HOME": os.path.join(root, "state"),
               "XDG_CACHE_HOME": os.path.join(root, "cache"),
               "XDG_RUNTIME_DIR": os.path.join(root, "run"),
               "KOLM_CLI_BIN": os.path.join(root, "no-kolm")}
        env.update({k: v for k, v in os.environ.items() if k.startswith("MALLOC_")})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.first_line = time.monotonic() - self.started
        url = urllib.parse.urlsplit(line.strip())
        self.port = url.port
        self.token = urllib.parse.parse_qs(url.query)["token"][0]

    def wait_idle(self, quiet=1.5, limit=120):
        last, since = cpu_seconds(self.proc.pid), time.monotonic()
        end = time.monotonic() + limit
        while time.monotonic() < end:
            time.sleep(0.1)
            now = cpu_seconds(self.proc.pid)
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return last
        return last

    def post(self, path, body):
        conn = socket.create_connection(("127.0.0.1", self.port))
        data = json.dumps(body).encode()
        conn.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                      f"X-Kolm-Token: {self.token}\r\nContent-Type: application/json\r\n"
                      f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode() + data)
        reply = b""
        while chunk := conn.recv(1 << 16):
            reply += chunk
        conn.close()
        status = int(reply.split(b" ", 2)[1])
        if status != 200:
            raise RuntimeError(f"{path}: {status} {reply[-300:]!r}")

    def stop(self):
        """Ends the agent; the CPU seconds it used in all (its own rusage, to the microsecond)."""
        self.proc.terminate()
        _, _, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = 0
        return usage.ru_utime + usage.ru_stime


def bare_write(path, data, times):
    runs = []
    for _ in range(times):
        t = time.perf_counter()
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, path)
        runs.append(time.perf_counter() - t)
    return statistics.median(runs)


def row(name, value, floor, unit="ms"):
    ratio = f"{value / floor:6.2f}x" if floor else "   -   "
    floor_text = f"{floor:10.2f}" if floor is not None else "          "
    print(f"{name:<22} {value:10.2f} {floor_text} {ratio}  {unit}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/default/src/app/kolm-desktop"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="start,write,idle")
    args = ap.parse_args()
    only = set(args.only.split(","))
    print(f"{'row':<22} {'value':>10} {'floor':>10} {'ratio':>7}")

    if "start" in only:
        cpu = {}
        for n in (0, 1, 100, 1000):
            runs = []
            for _ in range(args.rounds):
                root = tempfile.mkdtemp(prefix="kolm-scaling-")
                try:
                    make_config(root, n, 0)
                    a = Agent(args.bin, root)
                    a.wait_idle()
                    runs.append(a.stop())
                finally:
                    shutil.rmtree(root, ignore_errors=True)
            cpu[n] = statistics.median(runs) * 1000
            floor = cpu[100] * n / 100 if n > 100 else None
            row(f"start {n} profiles", cpu[n], floor)

    if "write" in only:
        for n in (0, 100, 1000):
            root = tempfile.mkdtemp(prefix="kolm-scaling-")
            try:
                conf = make_config(root, n, 0)
                a = Agent(args.bin, root)
                a.wait_idle()
                times = []
                cpu_before = cpu_seconds(a.proc.pid)
                for i in range(200):
                    t = time.perf_counter()
                    a.post("/api/notify", {"enabled": i % 2 == 0})
                    times.append(time.perf_counter() - t)
                cpu_per_write = (cpu_seconds(a.proc.pid) - cpu_before) / 200
                with open(os.path.join(conf, "connections.json"), "rb") as f:
                    data = f.read()
                a.stop()
                floor = bare_write(os.path.join(root, "bare.json"), data, 200)
                row(f"write {n} profiles", statistics.median(times) * 1000, floor * 1000)
                row(f"  its agent CPU", cpu_per_write * 1000, None)
            finally:
                shutil.rmtree(root, ignore_errors=True)

    if "idle" in only:
        for folders, n in ((100, 0), (100, 1000)):
            root = tempfile.mkdtemp(prefix="kolm-scaling-")
            try:
                make_config(root, n, folders)
                a = Agent(args.bin, root)
                a.wait_idle(quiet=3)
                before = cpu_seconds(a.proc.pid)
                time.sleep(10)
                used = (cpu_seconds(a.proc.pid) - before) * 1000
                a.stop()
                row(f"idle {folders} folders/{n}", used, None, "ms per 10 s")
            finally:
                shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    import urllib.parse
    sys.exit(main())
