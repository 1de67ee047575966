"""Helpers for the window tests: a private X display and session bus, a recording HTTP server,
programs whose output lines can be awaited, screenshots and closing a window as a user would."""

import ctypes
import http.server
import locale
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

INNER = "KOLM_WINDOW_TEST_INNER"
SCREEN = "1600x1000x24"


def run_in_session(script, args, screen=SCREEN):
    """Re-runs script under Xvfb (screen as WIDTHxHEIGHTxDEPTH) and a private session bus with
    a temporary HOME and XDG folders.

    Returns the exit code of the inner run; the caller is the inner run when this returns None.
    """
    if os.environ.get(INNER):
        return None
    require_locale()
    root = tempfile.mkdtemp(prefix="kolm-window-")
    env = dict(os.environ)
    env[INNER] = root
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache")):
        env[name] = os.path.join(root, sub)
        os.makedirs(env[name])
    # The private bus starts its own keyring; one of an outer session would never answer on it.
    for name in ("DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"):
        env.pop(name, None)
    # An X11 session, whatever the outer one is; a test that wants Wayland traces sets them.
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("XDG_SESSION_TYPE", None)
    # xvfb-run -a takes the first free display from its start number on: runs that start at
    # the same moment from the same number can pick the same display. Each run starts elsewhere.
    first = str(100 + os.getpid() % 30000)
    cmd = ["xvfb-run", "-a", "-n", first, "-s", "-screen 0 " + screen, "dbus-run-session", "--",
           sys.executable, script] + args
    try:
        return subprocess.run(cmd, env=env, start_new_session=True).returncode
    finally:
        # Services started on the bus (the document portal's mount) may linger a moment.
        for _ in range(10):
            unmount_below(root)
            try:
                shutil.rmtree(root, ignore_errors=True)
            except OSError:
                pass  # a mount whose daemon has gone fails even fstat
            if not os.path.exists(root):
                break
            time.sleep(0.5)


def unmount_below(root):
    """Detaches what the document portal mounted in the private folders: once the bus has
    ended, its daemon is gone and the mount only answers with errors."""
    try:
        with open("/proc/self/mounts", encoding="utf-8") as f:
            points = [line.split()[1].replace("\\040", " ") for line in f]
    except OSError:
        return
    for point in points:
        if point == root or point.startswith(root + os.sep):
            for tool in (["fusermount3", "-u", "-z"], ["fusermount", "-u", "-z"], ["umount", "-l"]):
                if shutil.which(tool[0]) and subprocess.run(
                        tool + [point], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0:
                    break


def require_locale():
    """A run in a locale that is not there would quietly test the C locale instead."""
    wanted = os.environ.get("LC_ALL") or os.environ.get("LANG")
    if not wanted or wanted in ("C", "POSIX") or wanted.startswith("C."):
        return
    try:
        locale.setlocale(locale.LC_ALL, "")
    except locale.Error:
        raise SystemExit("the locale %s is not installed (scripts/test.sh generates it)" % wanted)
    finally:
        locale.setlocale(locale.LC_ALL, "C")


def german():
    return (os.environ.get("LC_ALL") or os.environ.get("LANG") or "").startswith("de_DE")


# GTK's own warning, and the shell's when it reads its style sheet itself.
THEME_ERRORS = ("Theme parsing error", "Fensterstil ungültig")


def theme_errors(log_path):
    """Complaints about style sheets in a program's error output."""
    with open(log_path, encoding="utf-8", errors="replace") as f:
        return [l for l in f.read().splitlines() if any(e in l for e in THEME_ERRORS)]


class Program:
    """A started program whose standard output is collected line by line."""

    def __init__(self, argv, log_path, cwd=None, env=None):
        self.lines = []
        self._cv = threading.Condition()
        self.log_path = log_path
        self._log = open(log_path, "w", encoding="utf-8", errors="replace")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self._log, cwd=cwd,
                                     env=env, text=True, encoding="utf-8", errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_line(self, pred, timeout, start=0, what="a line"):
        """The first line at index >= start that pred accepts, as (index, line)."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for i in range(start, len(self.lines)):
                    if pred(self.lines[i]):
                        return i, self.lines[i]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("timed out waiting for %s; output so far:\n%s"
                                         % (what, "\n".join(self.lines)))
                self._cv.wait(min(left, 0.2))

    def snapshot(self):
        with self._cv:
            return list(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


class RecordingServer:
    """An HTTP server on 127.0.0.1 that answers from a table of pages and records every path."""

    def __init__(self, pages):
        self.paths = []
        self._cv = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with outer._cv:
                    outer.paths.append(self.path)
                    outer._cv.notify_all()
                page = pages.get(self.path.split("?", 1)[0])
                if page is None:
                    body, headers = b"", {}
                    self.send_response(404)
                else:
                    body, headers = page
                    self.send_response(200)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def wait_path(self, pred, timeout, what="a request"):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for p in self.paths:
                    if pred(p):
                        return p
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %s; requests: %r"
                                         % (what, self.paths))
                self._cv.wait(min(left, 0.2))

    def close(self):
        self._server.shutdown()
        self._server.server_close()


# One step of a window test may take this long on a loaded machine; it ends as soon as it holds.
STEP = 30


def wait_until(probe, what, timeout=STEP, seen=None, every=0.1):
    """Polls probe until it gives a true value and returns that value. On time-out the failure
    names what was awaited and what was seen last (seen(), else probe's last value)."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            last = seen() if seen else value
            raise AssertionError("timed out after %ss waiting for %s; last seen: %r"
                                 % (timeout, what, last))
        time.sleep(every)


def xdotool(*args, timeout=30):
    out = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True,
                         timeout=timeout, check=True)
    return out.stdout


def find_window(name, timeout=30):
    """The first window whose name matches, waiting until it is mapped. A search fails when a
    window it walks past is destroyed meanwhile; then it searches again."""
    deadline = time.monotonic() + timeout
    while True:
        left = max(1, deadline - time.monotonic())
        try:
            out = xdotool("search", "--sync", "--onlyvisible", "--name", name, timeout=left)
            return out.split()[0]
        except subprocess.CalledProcessError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.2)


def position(window):
    out = xdotool("getwindowgeometry", window)
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Position:"):
            x, y = line.split()[1].split(",")
            return int(x), int(y)
    raise AssertionError("no position in %r" % out)


def geometry(window):
    out = xdotool("getwindowgeometry", window)
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Geometry:"):
            w, h = line.split()[1].split("x")
            return int(w), int(h)
    raise AssertionError("no geometry in %r" % out)


def screenshot(path):
    """Saves the whole screen as 8-bit PPM and returns (width, height, rgb bytes)."""
    subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:" + path], check=True,
                   timeout=30)
    return read_ppm(path)


def read_ppm(path):
    """(width, height, rgb bytes) of an 8-bit binary PPM file."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    return int(fields[1]), int(fields[2]), data[at + 1:]


def failure_screenshot(path):
    """Keeps the screen as it was when a check failed, for whoever reads the log."""
    try:
        screenshot(path)
        print("screen at the failure: " + path, file=sys.stderr)
    except Exception as e:  # the failure itself matters more
        print("no screenshot: %s" % e, file=sys.stderr)


def pixel(shot, x, y):
    width, _, rgb = shot
    i = (y * width + x) * 3
    return tuple(rgb[i:i + 3])


def near(a, b, tolerance=6):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


def box_pixels(shot, box):
    """The pixels of (x0, y0, x1, y1), x1 and y1 excluded, row by row."""
    x0, y0, x1, y1 = box
    return [pixel(shot, x, y) for y in range(y0, y1) for x in range(x0, x1)]


def changed_box(before, after, tolerance=6, within=None):
    """The smallest box holding every pixel that differs between two screenshots (inside the box
    within, if given), or None."""
    width, height, _ = before
    x0, y0, x1, y1 = within or (0, 0, width, height)
    xs, ys = [], []
    for y in range(max(0, y0), min(height, y1), 2):
        for x in range(max(0, x0), min(width, x1), 2):
            if not near(pixel(before, x, y), pixel(after, x, y), tolerance):
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return (min(xs), min(ys), min(width, max(xs) + 2), min(height, max(ys) + 2))


def luminance(rgb):
    """Relative luminance as contrast ratios are defined on it."""
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


class Frames:
    """Screenshots one after another from now on until stop(), each kept as its pixels at spots:
    what the screen showed while a window came up."""

    def __init__(self, path, spots):
        self.frames = []
        self._path, self._spots = path, spots
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            shot = screenshot(self._path)
            self.frames.append([pixel(shot, x, y) for x, y in self._spots])

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.frames


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window):
    """Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW);
    there is no window manager on the test display."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    assert dpy, "cannot open the display"
    try:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(window)
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        assert x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(ev)) != 0
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def wait_exit(proc, timeout):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("the program did not end within %ss" % timeout)


def expect_clean_exit(program, what, timeout=STEP):
    """Waits for program to end and fails with its status and the end of its log unless 0."""
    rc = wait_exit(program.proc, timeout)
    if rc != 0:
        program._log.flush()
        with open(program.log_path, encoding="utf-8", errors="replace") as f:
            tail = f.readlines()[-30:]
        raise AssertionError("%s: status %d; the end of its log:\n%s" % (what, rc, "".join(tail)))


class Weston:
    """A headless weston on a private socket, drawing with pixman: a Wayland session without a
    GPU, a seat or an X server. Its debug protocol lets weston-screenshooter read the screen."""

    def __init__(self, root, width, height, log_path):
        self.runtime = os.path.join(root, "runtime")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.socket = "kolm-weston-%d" % os.getpid()
        self.log_path = log_path
        self._log = open(log_path, "w")
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"):
            env.pop(name, None)
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--width=%d" % width,
             "--height=%d" % height, "--socket=" + self.socket, "--debug", "--idle-time=0"],
            stdout=self._log, stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def client_env(self, base=None):
        """An environment for a Wayland client of this weston only: no X display to fall back
        to."""
        env = dict(base if base is not None else os.environ)
        env.pop("DISPLAY", None)
        env.update(XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.socket,
                   GDK_BACKEND="wayland")
        return env

    def log(self):
        self._log.flush()
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_ready(self, timeout):
        """Waits until the desktop shell has drawn and a screenshot works; the reason as text when
        weston cannot start here, else None."""
        def state():
            if self.proc.poll() is not None:
                return "ended"
            if not os.path.exists(os.path.join(self.runtime, self.socket)):
                return None
            try:
                shot = self.screenshot(os.path.join(self.runtime, "ready.ppm"))
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError):
                return None
            # The shell's panel and background are up once the screen is not black.
            return "drawn" if any(shot[2][i] for i in range(0, len(shot[2]), 997)) else None
        try:
            if wait_until(state, "weston's first drawn screen", timeout, every=0.2) == "drawn":
                return None
        except AssertionError:
            return "weston did not come up within %ss:\n%s" % (timeout, self.log())
        return "weston ended with status %d:\n%s" % (self.proc.returncode, self.log())

    def screenshot(self, path):
        """The whole output through weston's screenshooter, kept as PPM at path; as screenshot()."""
        shots = tempfile.mkdtemp(dir=self.runtime)
        try:
            subprocess.run(["weston-screenshooter"], cwd=shots, env=self.client_env(),
                           check=True, timeout=30, capture_output=True)
            png = [n for n in os.listdir(shots) if n.endswith(".png")]
            if len(png) != 1:
                raise OSError("weston-screenshooter wrote %r" % png)
            subprocess.run(["convert", os.path.join(shots, png[0]), "-depth", "8", "ppm:" + path],
                           check=True, timeout=30)
        finally:
            shutil.rmtree(shots, ignore_errors=True)
        return read_ppm(path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


def descendants(pid):
    """The pids of every living process below pid."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces; the fields after it are fixed.
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(name))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def alive(pids):
    """Those of pids that still run (zombies count as ended)."""
    out = []
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2:].split()[0] != "Z":
            out.append(pid)
    return out
