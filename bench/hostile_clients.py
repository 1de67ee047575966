#!/usr/bin/env python3
"""Hostile local clients against kolm-desktop --headless, and what an authorised client sees.

  bench/hostile_clients.py [--bin PATH] [--only flood,nproc,fdlimit,headers] [--quick]
                           [--slow N] [--idle N] [--seconds S]

flood    N slow connections (a header line now and then, never finished) and N idle ones
         (nothing sent), each reopened when the program closes it, while fresh connections
         send an authorised GET /api/state: p50/p99 of those, the program's peak RSS, and the
         age of the oldest hostile connection still open (bounded by the program's time-outs).
nproc    the program as user nobody with RLIMIT_NPROC=150 and 300 hostile connections: it must
         stay up and answer.
fdlimit  the program with a soft limit of 1,024 descriptors and 1,100 slow connections.
headers  512 MiB of header lines on one connection: time to the refusal or the close, and RSS.

Everything talks to 127.0.0.1 only (hostile connections come from 127.0.0.2-9 for port room),
every phase is bounded in time, and every program started is stopped at the end. Run as root
(nproc drops to nobody by setpriv); slow and idle connections come from a process each, which
raises its soft descriptor limit up to the hard one.
"""

import argparse
import errno
import multiprocessing
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


class Program:
    """kolm-desktop --headless with a HOME of its own; prefix goes in front (setpriv, prlimit)."""

    def __init__(self, binary, prefix=(), owner=None):
        self.home = tempfile.mkdtemp(prefix="kolm-hostile-")
        os.makedirs(os.path.join(self.home, "config"))
        if owner is not None:
            for d in (self.home, os.path.join(self.home, "config")):
                os.chown(d, owner, owner)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "KOLM_OPEN_URL")}
        env["HOME"] = self.home
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, "config")
        self.err = open(os.path.join(tempfile.gettempdir(), os.path.basename(self.home) + ".err"), "w+")
        self.proc = subprocess.Popen(list(prefix) + [binary, "--headless"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        line = self.proc.stdout.readline().strip()
        m = re.match(r"^http://127\.0\.0\.1:(\d+)/settings\.html\?section=overview&token=([0-9a-f]+)$", line)
        if not m:
            self.stop()
            fail("unexpected first line %r" % line)
        self.port, self.token = int(m.group(1)), m.group(2)

    def status_kb(self, field):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def alive(self):
        return self.proc.poll() is None

    def stderr_tail(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()[-2000:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def authorised_get(port, token, timeout=5.0):
    """One GET /api/state on a fresh connection; seconds until the whole answer, or None."""
    req = ("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Kolm-Token: %s\r\n"
           "Connection: close\r\n\r\n" % (port, token)).encode()
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.settimeout(max(0.1, timeout - (time.monotonic() - start)))
            s.sendall(req)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"HTTP/1.1 200"):
            return None
        return time.monotonic() - start
    except OSError:
        return None


def measurer(port, token, seconds, interval, out):
    """In a process of its own, so that the hostile loop never delays a sample."""
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        samples.append(authorised_get(port, token))
        time.sleep(interval)
    out.put(samples)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[i]


def summary(samples):
    ok = sorted(s for s in samples if s is not None)
    failed = len(samples) - len(ok)
    return {"n": len(samples), "failed": failed,
            "p50_ms": percentile(ok, 50) * 1000, "p99_ms": percentile(ok, 99) * 1000,
            "max_ms": (ok[-1] * 1000) if ok else float("nan")}


class Hostile:
    """Slow and idle connections on one epoll loop; closed ones are opened again."""

    def __init__(self, port, slow, idle, reopen=True, open_rate=2000):
        self.port, self.reopen, self.open_rate = port, reopen, open_rate
        self.sel = selectors.DefaultSelector()
        self.want = {"slow": slow, "idle": idle}
        self.open = {}  # socket -> [kind, opened_at, connected, lines_sent]
        self.closed = {"slow": 0, "idle": 0}
        self.refused = 0
        self.source = 0
        self.slow_head = ("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port).encode()

    def count(self, kind):
        return sum(1 for v in self.open.values() if v[0] == kind)

    def open_one(self, kind):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        self.source = self.source % 8 + 1
        try:
            s.bind(("127.0.0.%d" % (self.source + 1), 0))
        except OSError:
            pass
        rc = s.connect_ex(("127.0.0.1", self.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            self.refused += 1
            return
        self.open[s] = [kind, time.monotonic(), False, 0]
        self.sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def drop(self, s, counted=True):
        kind = self.open.pop(s)[0]
        if counted:
            self.closed[kind] += 1
        try:
            self.sel.unregister(s)
        except (KeyError, ValueError):
            pass
        s.close()

    def tick(self, budget):
        """Opens up to budget connections that are missing."""
        for kind in ("slow", "idle"):
            missing = self.want[kind] - self.count(kind)
            for _ in range(max(0, min(missing, budget // 2))):
                self.open_one(kind)

    def trickle(self):
        """One more header line on every slow connection."""
        for s, v in list(self.open.items()):
            if v[0] != "slow" or not v[2]:
                continue
            try:
                s.send(self.slow_head if v[3] == 0 else b"X-Slow-%d: x\r\n" % v[3])
                v[3] += 1
            except BlockingIOError:
                pass
            except OSError:
                self.drop(s)

    def poll(self, timeout):
        for key, events in self.sel.select(timeout):
            s = key.fileobj
            v = self.open.get(s)
            if v is None:
                continue
            if events & selectors.EVENT_WRITE and not v[2]:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    self.refused += 1
                    self.drop(s, counted=False)
                    continue
                v[2] = True
                self.sel.modify(s, selectors.EVENT_READ)
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.drop(s)

    def run(self, seconds, on_second=None):
        end = time.monotonic() + seconds
        next_trickle = time.monotonic()
        last, credit = time.monotonic(), 0.0
        while time.monotonic() < end:
            # Opens at most open_rate a second: first up to the number wanted, then (reopen)
            # as many as the program closed.
            now = time.monotonic()
            credit = min(credit + (now - last) * self.open_rate, self.open_rate / 10)
            last = now
            if self.reopen or not self.started_all():
                before = len(self.open)
                self.tick(int(credit) * 2)
                credit -= len(self.open) - before
            self.poll(0.02)
            now = time.monotonic()
            if now >= next_trickle:
                self.trickle()
                next_trickle = now + 1.0
                if on_second:
                    on_second()

    def started_all(self):
        return getattr(self, "_started_all", False)

    def oldest_age(self, kind):
        now = time.monotonic()
        ages = [now - v[1] for v in self.open.values() if v[0] == kind and v[2]]
        return max(ages) if ages else 0.0

    def close_all(self):
        for s in list(self.open):
            self.drop(s, counted=False)


def hostile_worker(port, kind, n, ramp, seconds, rate, out):
    """One kind of hostile connection in a process of its own (each stays within the hard
    descriptor limit, which a process may not raise)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, n + 200)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    hostile = Hostile(port, n if kind == "slow" else 0, n if kind == "idle" else 0,
                      reopen=rate > 0, open_rate=rate or 4000)
    hostile.run(ramp)
    hostile._started_all = True
    hostile.run(seconds)
    out.put({"kind": kind, "open": hostile.count(kind), "closed": hostile.closed[kind],
             "refused": hostile.refused, "oldest": hostile.oldest_age(kind)})
    hostile.close_all()


def hostile_phase(prog, slow, idle, seconds, rate, interval=0.05):
    """Hostile connections for `seconds` after a ramp, with authorised requests meanwhile."""
    rss = {"max": prog.status_kb("VmRSS"), "before": prog.status_kb("VmRSS")}
    threads = {"max": prog.status_kb("Threads")}
    ramp = max(3.0, max(slow, idle) / (rate or 4000) + 1)
    queue = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=hostile_worker, args=(prog.port, kind, n, ramp, seconds, rate, queue))
               for kind, n in (("slow", slow), ("idle", idle)) if n > 0]
    for w in workers:
        w.start()
    end = time.monotonic() + ramp
    while time.monotonic() < end:
        rss["max"] = max(rss["max"], prog.status_kb("VmRSS"))
        time.sleep(0.2)
    samples_q = multiprocessing.Queue()
    m = multiprocessing.Process(target=measurer, args=(prog.port, prog.token, seconds, interval, samples_q))
    m.start()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rss["max"] = max(rss["max"], prog.status_kb("VmRSS"))
        threads["max"] = max(threads["max"], prog.status_kb("Threads"))
        time.sleep(0.2)
    samples = samples_q.get(timeout=60)
    m.join()
    stats = {"slow": {"open": 0, "closed": 0, "refused": 0, "oldest": 0.0},
             "idle": {"open": 0, "closed": 0, "refused": 0, "oldest": 0.0}}
    for _ in workers:
        st = queue.get(timeout=60)
        stats[st["kind"]] = st
    for w in workers:
        w.join()
    result = summary(samples)
    result.update({"rss_before_kb": rss["before"], "rss_max_kb": rss["max"], "threads_max": threads["max"],
                   "open_slow": stats["slow"]["open"], "open_idle": stats["idle"]["open"],
                   "closed_slow": stats["slow"]["closed"], "closed_idle": stats["idle"]["closed"],
                   "refused": stats["slow"]["refused"] + stats["idle"]["refused"],
                   "oldest_slow_s": stats["slow"]["oldest"], "oldest_idle_s": stats["idle"]["oldest"],
                   "alive": prog.alive()})
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and authorised_get(prog.port, prog.token) is None:
        time.sleep(0.1)
    time.sleep(1)
    result["rss_after_kb"] = prog.status_kb("VmRSS")
    result["answers_after"] = authorised_get(prog.port, prog.token) is not None
    return result


def show(title, r):
    print("== " + title)
    print("  authorised GET /api/state on fresh connections: %d samples, %d failed, p50 %.1f ms, "
          "p99 %.1f ms, max %.1f ms" % (r["n"], r["failed"], r["p50_ms"], r["p99_ms"], r["max_ms"]))
    print("  RSS before %d kB, peak %d kB, after the close %d kB; peak threads %d" %
          (r["rss_before_kb"], r["rss_max_kb"], r["rss_after_kb"], r["threads_max"]))
    print("  hostile connections at the end: %d slow, %d idle open; closed by the program: %d slow, "
          "%d idle; connect failures %d" % (r["open_slow"], r["open_idle"], r["closed_slow"],
                                             r["closed_idle"], r["refused"]))
    print("  oldest hostile connection still open: slow %.1f s, idle %.1f s" %
          (r["oldest_slow_s"], r["oldest_idle_s"]))
    print("  program alive: %s, answers afterwards: %s" % (r["alive"], r["answers_after"]))


def header_flood(prog, total=512 << 20):
    """One connection sends header lines until `total` bytes, the refusal or the close."""
    before = prog.status_kb("VmRSS")
    peak = before
    s = socket.create_connection(("127.0.0.1", prog.port))
    s.setblocking(False)
    line = b"X-Pad: " + b"a" * 4089 + b"\r\n"
    head = ("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % prog.port).encode()
    pending = head
    sent = 0
    answer = b""
    start = time.monotonic()
    refused_after = closed_after = None
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    last_sample = 0.0
    while time.monotonic() - start < 30:
        now = time.monotonic()
        if now - last_sample > 0.02:
            peak = max(peak, prog.status_kb("VmRSS"))
            last_sample = now
        events = sel.select(0.1)
        done = False
        for _, ev in events:
            if ev & selectors.EVENT_READ:
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    chunk = None
                except OSError:
                    chunk = b""
                if chunk:
                    answer += chunk
                    if refused_after is None:
                        refused_after = time.monotonic() - start
                elif chunk == b"":
                    closed_after = time.monotonic() - start
                    done = True
            if ev & selectors.EVENT_WRITE and not done:
                if not pending:
                    if sent >= total:
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                    pending = line * 64
                try:
                    n = s.send(pending)
                    sent += n
                    pending = pending[n:]
                except BlockingIOError:
                    pass
                except OSError:
                    closed_after = time.monotonic() - start
                    done = True
        if done:
            break
    s.close()
    time.sleep(1)
    peak = max(peak, prog.status_kb("VmRSS"))
    after = prog.status_kb("VmRSS")
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace") if answer else "(no answer)"
    print("== 512 MiB of header lines on one connection")
    print("  answer %r after %s, connection closed after %s, %.1f MiB sent" % (
        status, "%.3f s" % refused_after if refused_after is not None else "-",
        "%.3f s" % closed_after if closed_after is not None else "-", sent / (1 << 20)))
    print("  RSS before %d kB, peak %d kB (+%d kB), 1 s after the close %d kB" %
          (before, peak, peak - before, after))
    print("  program alive: %s, answers afterwards: %s" % (prog.alive(), authorised_get(prog.port, prog.token) is not None))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin")
    ap.add_argument("--only", default="flood,nproc,fdlimit,headers")
    ap.add_argument("--slow", type=int, default=10000)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--reopen", type=int, default=2000,
                    help="connections a second each kind opens again once closed (0: never)")
    ap.add_argument("--quick", action="store_true", help="1,000 + 1,000 for 5 s")
    args = ap.parse_args()
    if args.quick:
        args.slow, args.idle, args.seconds = 1000, 1000, 5
    binary = args.bin
    if not binary:
        for c in (os.path.join(ROOT, "build/default/src/app/kolm-desktop"),
                  os.path.join(ROOT, "build/src/app/kolm-desktop")):
            if os.access(c, os.X_OK):
                binary = c
                break
    if not binary or not os.access(binary, os.X_OK):
        fail("kolm-desktop not found; build it or pass --bin")
    binary = os.path.abspath(binary)
    if max(args.slow, args.idle) + 200 > resource.getrlimit(resource.RLIMIT_NOFILE)[1]:
        fail("the hard descriptor limit is below %d; lower --slow/--idle" % (max(args.slow, args.idle) + 200))
    only = set(args.only.split(","))
    print("== kolm-desktop: %s; cores %d; load %s" % (binary, len(os.sched_getaffinity(0)),
                                                   open("/proc/loadavg").read().split()[:3]))
    ok = True

    if "flood" in only:
        prog = Program(binary)
        try:
            r = hostile_phase(prog, args.slow, args.idle, args.seconds, args.reopen)
            show("%d slow + %d idle connections, %s, %g s" %
                 (args.slow, args.idle, "reopened at up to %d/s each once closed" % args.reopen
                  if args.reopen else "never reopened", args.seconds), r)
            ok &= r["alive"] and r["answers_after"] and r["failed"] == 0
        finally:
            prog.stop()

    if "nproc" in only:
        if os.geteuid() != 0:
            print("== nproc: skipped (needs root to start the program as nobody)")
        else:
            # The limit counts every task of the user, so the program runs as nobody, whom
            # nothing else here runs as.
            prog = Program(binary, prefix=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "prlimit", "--nproc=150:150", "--"], owner=65534)
            try:
                r = hostile_phase(prog, 150, 150, min(args.seconds, 10), args.reopen)
                show("RLIMIT_NPROC=150 as nobody, 150 slow + 150 idle connections", r)
                if not r["alive"]:
                    print("  stderr: " + prog.stderr_tail().replace("\n", "\n    "))
                ok &= r["alive"] and r["answers_after"] and r["failed"] == 0
            finally:
                prog.stop()

    if "fdlimit" in only:
        prog = Program(binary, prefix=["prlimit", "--nofile=1024:1024", "--"])
        try:
            r = hostile_phase(prog, 1100, 0, min(args.seconds, 10), args.reopen)
            show("soft limit of 1,024 descriptors, 1,100 slow connections", r)
            ok &= r["alive"] and r["answers_after"] and r["failed"] == 0
        finally:
            prog.stop()

    if "headers" in only:
        prog = Program(binary)
        try:
            header_flood(prog)
            ok &= prog.alive()
        finally:
            prog.stop()

    print("OK" if ok else "NOT OK")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
