#!/usr/bin/python3
"""The agent's user service under a real, private systemd user manager, installed as CMake installs
it: `systemd-analyze verify`, `systemctl --user enable --now`, the address file and
`kolm-desktop --settings-url`, a SQLite profile at "MCP aktiv" against the test hub, and after a
restart, a crash (restarted by the manager) and a stop: the connector back at "MCP aktiv" with
the key from the secrets file, and no address left behind. The manager's session bus starts
gnome-keyring on demand, without a login keyring, as on a server without a desktop login: it
answers, and refuses to store.

Usage: agent_service_test.py BUILD_DIR TEST_HUB_SERVER WORK_DIR
Exit status 77 (skipped) where no user manager can run.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

UNIT = "kolm-desktop-agent.service"
COOKIE = "sid=agent-unit"
LIMIT = 60


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def wait_until(what, probe, timeout=LIMIT):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = probe()
        if last:
            return last
        time.sleep(0.2)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Manager:
    """systemd --user with its own HOME and XDG_RUNTIME_DIR. Where the machine was not booted with
    systemd (a container), it runs in a private mount namespace that shows it /run/systemd/system,
    the mark it looks for."""

    def __init__(self, home, runtime, log):
        self.env = {"HOME": home, "XDG_RUNTIME_DIR": runtime, "PATH": "/usr/bin:/bin",
                    "LANG": "C.UTF-8", "USER": os.environ.get("USER", "root"),
                    "LOGNAME": os.environ.get("LOGNAME", "root")}
        manager = ["/lib/systemd/systemd", "--user", "--log-target=console"]
        if os.path.isdir("/run/systemd/system"):
            argv = manager
        elif os.getuid() == 0 and os.path.isdir("/run/systemd") and shutil.which("unshare"):
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system && exec "$@"',
                    "sh"] + manager
        else:
            print("SKIP: no systemd here, and no way to start a user manager of its own")
            sys.exit(77)
        self.log = open(log, "w")
        self.proc = subprocess.Popen(argv, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        private = os.path.join(runtime, "systemd", "private")
        end = time.monotonic() + LIMIT
        # (is-system-running answers "offline" where the machine was not booted with systemd.)
        while not self.systemctl_ok("show", "-p", "SystemState", "--value"):
            if self.proc.poll() is not None or time.monotonic() > end:
                self.stop()
                print("SKIP: the user manager did not come up:\n" + open(log).read())
                sys.exit(77)
            time.sleep(0.2)
        check(os.path.exists(private), "the manager's socket")

    def systemctl(self, *args, check_rc=True):
        r = subprocess.run(["systemctl", "--user"] + list(args), env=self.env,
                           capture_output=True, text=True, timeout=LIMIT)
        if check_rc and r.returncode != 0:
            raise AssertionError("systemctl --user %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def systemctl_ok(self, *args):
        try:
            r = subprocess.run(["systemctl", "--user"] + list(args), env=self.env,
                               capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            return False
        # "degraded" still means the manager answers.
        return r.returncode == 0 and r.stdout.strip() in ("running", "degraded")

    def stop(self):
        self.systemctl("exit", check_rc=False)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()


def api(url, path, body=None):
    u = urllib.parse.urlparse(url)
    token = urllib.parse.parse_qs(u.query)["token"][0]
    req = urllib.request.Request("http://%s%s" % (u.netloc, path),
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"X-Kolm-Token": token,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=LIMIT) as r:
        return json.load(r)


def hub_requests(hub, path):
    with urllib.request.urlopen(hub + "/test/requests?path=" + urllib.parse.quote(path),
                                timeout=LIMIT) as r:
        return json.load(r)


def main(build, hub_bin, work):
    shutil.rmtree(work, ignore_errors=True)
    # Not under /tmp: the unit gives the agent a /tmp of its own.
    home, runtime, stage = (os.path.join(work, d) for d in ("home", "run", "stage"))
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    for component in ("agent", "kolm"):
        subprocess.run(["cmake", "--install", build, "--prefix", stage, "--component", component],
                       check=True, stdout=subprocess.DEVNULL)
    unit = os.path.join(stage, "lib", "systemd", "user", UNIT)
    with open(unit) as f:
        text = f.read()
    check("ExecStart=%s/bin/kolm-desktop --headless\n" % stage in text, text)

    # The unit as systemd reads it: every key known, the program and its manual page there.
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home,
               MANPATH=os.path.join(stage, "share", "man"))
    r = subprocess.run(["systemd-analyze", "--user", "verify", unit], env=env,
                       capture_output=True, text=True)
    check(r.returncode == 0 and not r.stdout + r.stderr, "systemd-analyze verify: " + r.stdout + r.stderr)

    hub_proc = subprocess.Popen([hub_bin, "--mcp", "--composer", COOKIE], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
    hub = hub_proc.stdout.readline().strip()
    check(hub.startswith("http://127.0.0.1:"), "the test hub's address: " + hub)
    with open(os.path.join(home, "cookies.txt"), "w") as f:
        name, value = COOKIE.split("=")
        f.write("127.0.0.1\tFALSE\t/\tFALSE\t0\t%s\t%s\n" % (name, value))

    user_units = os.path.join(home, ".config", "systemd", "user")
    os.makedirs(os.path.join(user_units, UNIT + ".d"))
    agent_err = os.path.join(work, "agent.err")
    # A checkout under /tmp (a CI clone, say) puts the staged program there too, which the unit's
    # own /tmp would hide; only then is that one setting left out.
    if any(os.path.realpath(work).startswith(t) for t in ("/tmp/", "/var/tmp/")):
        with open(os.path.join(user_units, UNIT + ".d", "tmp.conf"), "w") as f:
            f.write("[Service]\nPrivateTmp=no\n")
    # The instance and the session, given as the guide tells users to.
    with open(os.path.join(user_units, UNIT + ".d", "hub.conf"), "w") as f:
        f.write("[Service]\nExecStart=\nExecStart=%s/bin/kolm-desktop --headless --endpoint %s "
                "--cookie-jar %%h/cookies.txt\nStandardError=append:%s\n" % (stage, hub, agent_err))

    manager = Manager(home, runtime, os.path.join(work, "manager.log"))
    app = os.path.join(stage, "bin", "kolm-desktop")
    address_file = os.path.join(runtime, "kolm-desktop", "settings-url")

    def settings_url():
        return subprocess.run([app, "--settings-url"], env=dict(env, XDG_RUNTIME_DIR=runtime),
                              capture_output=True, text=True, timeout=LIMIT)

    def running_url(not_this=None):
        def probe():
            r = settings_url()
            url = r.stdout.strip()
            return url if r.returncode == 0 and url != not_this else None
        return wait_until("the agent's address" + (" anew" if not_this else ""), probe)

    def profile(url):
        return api(url, "/api/state")["profiles"].get("kunden", {})

    def mcp_active(url):
        return wait_until("the profile at MCP aktiv",
                          lambda: profile(url).get("detail", "").endswith(" · MCP aktiv") and
                          profile(url))

    try:
        manager.systemctl("link", unit)
        manager.systemctl("enable", "--now", UNIT)
        url = running_url()
        with open(address_file) as f:
            check(f.read() == url + "\n", "the address file holds the address")
        check(mode(address_file) == 0o600 and mode(os.path.dirname(address_file)) == 0o700,
              "the address is the user's alone")
        pid = int(manager.systemctl("show", "-p", "MainPID", "--value", UNIT).stdout)
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
        check("NoNewPrivs:\t1" in status and "Seccomp:\t2" in status, "hardening in effect: " + status)

        answer = api(url, "/api/databases/connect",
                     {"id": "kunden", "engine": "sqlite", "name": "Kunden",
                      "path": os.path.join(home, "kunden.db")})
        check(answer["profiles"]["kunden"]["detail"].endswith(" · MCP aktiv"), answer)
        secrets = os.path.join(home, ".local", "state", "Kolm", "secrets.json")
        check(mode(secrets) == 0o600 and mode(os.path.dirname(secrets)) == 0o700,
              "the secrets file is the user's alone")
        with open(secrets) as f:
            key = json.load(f)
        with open(os.path.join(home, ".config", "Kolm", "connections.json")) as f:
            saved = f.read()
        check(all(k not in saved for kind in key.values() for k in kind.values()),
              "no secret in connections.json")
        created = len(hub_requests(hub, "/api/trpc/space.api.createApiKey"))
        check(created == 1, "one key made from the session")

        # A restart, then a crash the manager answers with a restart of its own.
        manager.systemctl("restart", UNIT)
        url = running_url(not_this=url)
        mcp_active(url)
        pid = int(manager.systemctl("show", "-p", "MainPID", "--value", UNIT).stdout)
        os.kill(pid, signal.SIGKILL)
        url = running_url(not_this=url)
        mcp_active(url)
        check(len(hub_requests(hub, "/api/trpc/space.api.createApiKey")) == created,
              "the restarts used the saved key")

        manager.systemctl("stop", UNIT)
        check(not os.path.exists(address_file), "the stopped agent left its address behind")
        r = settings_url()
        check(r.returncode == 1 and r.stdout == "" and "es läuft kein Agent" in r.stderr,
              "--settings-url without an agent: %r %r" % (r.returncode, r.stderr))

        with open(agent_err) as f:
            err = f.read()
        # Said by the run whose store the keyring refused (the later runs found the key in the
        # file), or by every run where no keyring is installed at all.
        notices = err.count("Schlüsselbund nicht erreichbar (")
        check(1 <= notices <= 3 and
              err.count(secrets + " gespeichert, nur für diesen Benutzer lesbar.") == notices, err)
    finally:
        manager.stop()
        hub_proc.stdin.close()
        hub_proc.wait(timeout=LIMIT)
    shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main(*sys.argv[1:4])
