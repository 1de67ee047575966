#!/usr/bin/env python3
"""A printer of kolm-desktop --headless under hostile print input, against a private cupsd, the
real Ghostscript and a stand-in hub that accepts every upload.

  bench/print_intake_probe.py [--bin PATH] [--only endless,junk] [--junk N] [--flood N]

endless  two PostScript jobs that never end: "{ (AAAA...) print } loop" and "{ } loop". Reports
         the program's RSS growth while they run, how long each Ghostscript ran against the
         conversion limit, and the jobs' outcome.
junk     10 real PDFs first, then N junk connections (4 bytes each, default 2,000) and a flood
         of M in one second (default 8,000), then one more real PDF. Reports threads above idle,
         print-system children at once, /api/state p50/p99 during the flood, the time until the
         real PDF reached the hub, and whether the 10 earlier real entries are still listed.

Targets: RSS growth <= 16 MB, Ghostscript ended within the limit, both jobs "missed"; threads
<= 64 above idle, <= 4 print-system children at once, the real PDF filed within 5 s, p99 <=
100 ms, the earlier entries kept. Everything listens on 127.0.0.1 or a socket in a temporary
folder; every program started is stopped at the end. Run as root (cupsd needs it).
"""

import argparse
import http.server
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CONVERSION_LIMIT = 120.0
PRINT_CHILDREN = {"lpstat", "lpadmin", "cancel", "gs", "cupsdisable", "cupsenable"}


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


class Hub(http.server.ThreadingHTTPServer):
    """Answers every upload as complete and notes when each arrived."""

    daemon_threads = True

    def __init__(self):
        self.uploads = []
        self.lock = threading.Lock()
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                m = re.search(rb'filename="([^"]*)"', body)
                with hub.lock:
                    hub.uploads.append((time.monotonic(), m.group(1).decode() if m else ""))
                answer = b'{"type":"complete"}\n'
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def names(self):
        with self.lock:
            return [n for _, n in self.uploads]


class Cupsd:
    """A private print system, set up as the print tests do."""

    def __init__(self, root):
        c = os.path.join(root, "cups")
        for d in ("etc/ppd", "spool", "run", "cache", "log", "tmp"):
            os.makedirs(os.path.join(c, d))
        os.chmod(root, 0o755)
        os.chmod(os.path.join(c, "tmp"), 0o1777)
        lines = []
        if os.path.exists("/etc/cups/cupsd.conf"):
            with open("/etc/cups/cupsd.conf") as f:
                lines = [l for l in f if not re.match(r"^(Listen|Port|Browsing|IdleExitTimeout)", l)]
        if not lines:
            lines = ["<Location />\n  Order allow,deny\n</Location>\n"]
        self.socket = os.path.join(c, "cups.sock")
        with open(os.path.join(c, "etc/cupsd.conf"), "w") as f:
            f.writelines(lines)
            f.write("Listen %s\nBrowsing No\nIdleExitTimeout 0\nLogLevel warn\n" % self.socket)
        with open(os.path.join(c, "etc/cups-files.conf"), "w") as f:
            f.write("SystemGroup root lpadmin\nServerRoot {0}/etc\nRequestRoot {0}/spool\n"
                    "TempDir {0}/tmp\nStateDir {0}/run\nCacheDir {0}/cache\n"
                    "AccessLog {0}/log/access_log\nErrorLog {0}/log/error_log\n"
                    "PageLog {0}/log/page_log\n".format(c))
        os.environ["CUPS_SERVER"] = self.socket
        self.proc = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", os.path.join(c, "etc/cupsd.conf"),
                                      "-s", os.path.join(c, "etc/cups-files.conf")])
        for _ in range(150):
            r = subprocess.run(["lpstat", "-r"], capture_output=True, text=True)
            if "scheduler is running" in r.stdout:
                return
            time.sleep(0.1)
        self.stop()
        fail("cupsd did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Program:
    def __init__(self, binary, root, hub_port):
        home = os.path.join(root, "home")
        os.makedirs(os.path.join(home, "config"))
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "KOLM_OPEN_URL")}
        env["HOME"] = home
        env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        self.err = open(os.path.join(root, "kolm.err"), "w+")
        # Uploads need a session with the hub.
        jar = os.path.join(root, "cookies.txt")
        with open(jar, "w") as f:
            f.write("127.0.0.1\tFALSE\t/\tFALSE\t0\tsid\tprobe\n")
        self.proc = subprocess.Popen([binary, "--headless", "--endpoint", "http://127.0.0.1:%d" % hub_port,
                                      "--cookie-jar", jar],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        line = self.proc.stdout.readline().strip()
        m = re.match(r"^http://127\.0\.0\.1:(\d+)/settings\.html\?section=overview&token=([0-9a-f]+)$", line)
        if not m:
            self.stop()
            fail("unexpected first line %r" % line)
        self.port, self.token = int(m.group(1)), m.group(2)

    def status(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def request(self, method, path, body=None, timeout=10.0):
        payload = json.dumps(body).encode() if body is not None else b""
        head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Kolm-Token: %s\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (method, path, self.port, self.token, len(payload))).encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(head + payload)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        status = int(data.split(b" ", 2)[1])
        return status, data.split(b"\r\n\r\n", 1)[1]

    def state(self):
        status, body = self.request("GET", "/api/state")
        return json.loads(body) if status == 200 else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def children(pid):
    """(pid, name) of the program's children."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        ppid = int(text[text.rindex(")") + 2:].split()[1])
        if ppid == pid:
            out.append((int(entry), name))
    return out


def send(port, data, shut=True):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(data)
    if shut:
        s.shutdown(socket.SHUT_WR)
    return s


def wait_for(what, seconds, step=0.05):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = what()
        if v:
            return v
        time.sleep(step)
    return None


def pdf(title):
    return ("%%PDF-1.4\n1 0 obj << /Title (%s) >> endobj\n%%%%EOF\n" % title).encode()


def job_states(program):
    st = program.state() or {}
    return {j["name"]: j for j in st.get("printJobs", [])}


def endless(program, port):
    rss0 = program.status("VmRSS")
    jobs = {
        "Endlos druckend": b"%!PS-Adobe-3.0\n%%Title: (Endlos druckend)\n{ (" + b"A" * 64 + b") print } loop\n",
        "Endlos rechnend": b"%!PS-Adobe-3.0\n%%Title: (Endlos rechnend)\n{ } loop\n",
    }
    conns = [send(port, body) for body in jobs.values()]
    seen, peak = {}, rss0
    start = time.monotonic()
    done = None
    while time.monotonic() - start < CONVERSION_LIMIT + 60:
        peak = max(peak, program.status("VmRSS"))
        now = time.monotonic()
        running = {p for p, n in children(program.proc.pid) if n == "gs"}
        for p in running:
            seen.setdefault(p, [now, None])
        for p, span in seen.items():
            if p not in running and span[1] is None:
                span[1] = now
        states = job_states(program)
        if all(states.get(n + ".pdf", {}).get("state") in ("missed", "failed", "filed") for n in jobs):
            done = states
            break
        time.sleep(0.2)
    for c in conns:
        c.close()
    print("== endless PostScript")
    print("RSS before %.1f MB, peak %.1f MB, growth %.1f MB (target <= 16)"
          % (rss0 / 1024, peak / 1024, (peak - rss0) / 1024))
    for p, (a, b) in sorted(seen.items()):
        print("gs %d ran %.1f s (limit %.0f s)%s" % (p, (b or time.monotonic()) - a, CONVERSION_LIMIT,
                                                     "" if b else ", still running"))
    for n in jobs:
        j = (done or {}).get(n + ".pdf", {})
        print("%s: %s (%s)" % (n, j.get("state", "no outcome"), j.get("detail", "")))


def flood_worker(port, count, seconds, q):
    sent = refused = 0
    start = time.monotonic()
    for i in range(count):
        due = start + seconds * i / count
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"junk")
            s.close()
            sent += 1
        except OSError:
            refused += 1
    q.put((sent, refused))


def junk(program, hub, port, junk_count, flood_count):
    print("== junk")
    for i in range(10):
        send(port, pdf("Echt %d" % i)).close()
    if not wait_for(lambda: len(hub.names()) >= 10, 30):
        fail("the 10 real PDFs did not reach the hub: %r" % hub.names())
    time.sleep(1)
    idle_threads = program.status("Threads")

    stop = threading.Event()
    peak = {"threads": idle_threads, "children": 0}
    latencies = []

    def sample():
        while not stop.is_set():
            peak["threads"] = max(peak["threads"], program.status("Threads"))
            n = sum(1 for _, name in children(program.proc.pid) if name in PRINT_CHILDREN)
            peak["children"] = max(peak["children"], n)
            time.sleep(0.005)

    def measure():
        while not stop.is_set():
            t = time.monotonic()
            try:
                ok = program.request("GET", "/api/state", timeout=5)[0] == 200
            except OSError:
                ok = False
            latencies.append(time.monotonic() - t if ok else None)
            time.sleep(0.01)

    threads = [threading.Thread(target=sample), threading.Thread(target=measure)]
    for t in threads:
        t.start()
    t0 = time.monotonic()
    q = multiprocessing.Queue()
    workers = 8
    procs = [multiprocessing.Process(target=flood_worker, args=(port, junk_count // workers, 4.0, q))
             for _ in range(workers)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    junk_time = time.monotonic() - t0
    flood_lat_from = len(latencies)
    t1 = time.monotonic()
    procs = [multiprocessing.Process(target=flood_worker, args=(port, flood_count // workers, 1.0, q))
             for _ in range(workers)]
    for p in procs:
        p.start()
    for p in procs:
        p.join()
    flood_time = time.monotonic() - t1
    flood_lat = latencies[flood_lat_from:]
    sent = refused = 0
    while not q.empty():
        a, b = q.get()
        sent += a
        refused += b

    before = len(hub.names())
    t2 = time.monotonic()
    send(port, pdf("Danach")).close()
    got = wait_for(lambda: "Danach.pdf" in hub.names(), 60, 0.01)
    filed_after = time.monotonic() - t2 if got else None
    time.sleep(0.5)
    stop.set()
    for t in threads:
        t.join()

    ok = sorted(l for l in flood_lat if l is not None)
    p50 = ok[len(ok) // 2] * 1000 if ok else float("nan")
    p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))] * 1000 if ok else float("nan")
    states = job_states(program)
    kept = sum(1 for i in range(10) if states.get("Echt %d.pdf" % i, {}).get("state") == "filed")
    print("junk: %d connections in %.1f s; flood: %d in %.2f s (%d sent, %d refused by the kernel)"
          % (junk_count, junk_time, flood_count, flood_time, sent, refused))
    print("threads: idle %d, peak %d, above idle %d (target <= 64)"
          % (idle_threads, peak["threads"], peak["threads"] - idle_threads))
    print("print-system children at once: %d (target <= 4)" % peak["children"])
    print("/api/state during the flood: %d answers, %d failed, p50 %.1f ms, p99 %.1f ms (target <= 100)"
          % (len(flood_lat), len(flood_lat) - len(ok), p50, p99))
    print("a real PDF afterwards reached the hub in %s (target <= 5 s)"
          % ("%.2f s" % filed_after if filed_after is not None else "never"))
    print("earlier real entries still listed: %d of 10; uploads before it %d" % (kept, before))
    refused_rows = [j for j in states.values() if j.get("state") == "failed"]
    print("ledger: %d entries, %d of them a refusal" % (len(states), len(refused_rows)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/default/src/app/kolm-desktop"))
    ap.add_argument("--only", default="endless,junk")
    ap.add_argument("--junk", type=int, default=2000)
    ap.add_argument("--flood", type=int, default=8000)
    a = ap.parse_args()
    if not os.access(a.bin, os.X_OK):
        fail("kolm-desktop not found at " + a.bin)
    for tool in ("/usr/sbin/cupsd", "/usr/bin/gs"):
        if not os.path.exists(tool):
            fail("missing " + tool)
    root = tempfile.mkdtemp(prefix="kolm-print-probe-")
    cupsd = program = None
    try:
        cupsd = Cupsd(root)
        hub = Hub()
        program = Program(a.bin, root, hub.server_address[1])
        status, body = program.request("POST", "/api/printers/add",
                                       {"name": "Probe", "spaceId": "s1", "spaceName": "Space"})
        if status != 200:
            fail("adding the printer answered %d: %s" % (status, body[:300]))
        port = json.loads(body)["printers"][0]["port"]
        only = a.only.split(",")
        if "junk" in only:
            junk(program, hub, port, a.junk, a.flood)
        if "endless" in only:
            endless(program, port)
        if program.proc.poll() is not None:
            fail("kolm-desktop ended: " + open(os.path.join(root, "kolm.err")).read()[-2000:])
    finally:
        if program:
            program.stop()
        if cupsd:
            cupsd.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
