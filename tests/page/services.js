// Real services for the page tests against kolm-desktop --headless: the shared test hub as a
// program, and a private print system reached through CUPS_SERVER.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { STEP_MS, eventually } from "./harness.js";

const run = promisify(execFile);

// Children end with the test process, also when a suite's after hook never runs (a filtered or
// failed run); they do not keep it alive.
export function endWithTests(child, ...streams) {
  process.on("exit", () => child.kill("SIGKILL"));
  child.unref();
  for (const s of streams) s?.unref?.();
}

// test_hub_server COOKIE: the hub model (spaces "Ablage A" and "B", uploads) answering only
// requests that carry the cookie; flags such as "--composer" add more. KOLM_TEST_HUB names the
// program.
export async function startTestHub(cookie = "sid=page", flags = []) {
  const program = process.env.KOLM_TEST_HUB;
  if (!program) throw new Error("KOLM_TEST_HUB is not set");
  const child = spawn(program, [...flags, cookie], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("test_hub_server printed no address")), STEP_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, end).trim());
      }
    });
    child.on("exit", (code) => reject(new Error(`test_hub_server ended with ${code}`)));
  });
  endWithTests(child, child.stdin, child.stdout);
  const [name, value] = cookie.split("=");
  return {
    url,
    // A cookie file as the headless program reads it (--cookie-jar).
    writeJar(file) {
      writeFileSync(file, `127.0.0.1\tFALSE\t/\tFALSE\t0\t${name}\t${value}\n`);
      return file;
    },
    close: () => {
      child.stdin.end();
      child.kill("SIGTERM");
    },
  };
}

export const cupsAvailable = () => existsSync("/usr/sbin/cupsd") && existsSync("/usr/sbin/lpadmin");

// Its own cupsd with its own folders on a socket, so nothing touches the machine's queues.
export async function startCupsd() {
  const root = mkdtempSync(path.join(os.tmpdir(), "kolm-cupsd-"));
  // The print system's filters run as another user and must reach the spool folders.
  chmodSync(root, 0o755);
  for (const d of ["etc/ppd", "spool", "run", "cache", "log", "tmp"]) mkdirSync(path.join(root, d), { recursive: true });
  chmodSync(path.join(root, "tmp"), 0o1777);
  const socket = path.join(root, "cups.sock");
  let stock = "";
  try {
    stock = readFileSync("/etc/cups/cupsd.conf", "utf8")
      .split("\n")
      .filter((l) => !/^(Listen|Port|Browsing|IdleExitTimeout)/.test(l))
      .join("\n");
  } catch {
    stock = "<Location />\n  Order allow,deny\n</Location>";
  }
  writeFileSync(path.join(root, "etc/cupsd.conf"), `${stock}\nListen ${socket}\nBrowsing No\nIdleExitTimeout 0\nLogLevel warn\n`);
  writeFileSync(path.join(root, "etc/cups-files.conf"), [
    "SystemGroup root lpadmin", `ServerRoot ${root}/etc`, `RequestRoot ${root}/spool`, `TempDir ${root}/tmp`,
    `StateDir ${root}/run`, `CacheDir ${root}/cache`, `AccessLog ${root}/log/access_log`,
    `ErrorLog ${root}/log/error_log`, `PageLog ${root}/log/page_log`, "",
  ].join("\n"));
  const env = { ...process.env, CUPS_SERVER: socket, LC_ALL: "C" };
  const child = spawn("/usr/sbin/cupsd", ["-f", "-c", `${root}/etc/cupsd.conf`, "-s", `${root}/etc/cups-files.conf`], { env, stdio: "ignore" });
  endWithTests(child);
  process.on("exit", () => rmSync(root, { recursive: true, force: true }));
  const ended = new Promise((resolve) => child.once("exit", resolve));
  // cupsd writes its state on the way out; the folders go after it ended.
  const close = async () => {
    child.kill("SIGTERM");
    await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, STEP_MS))]);
    rmSync(root, { recursive: true, force: true });
  };
  try {
    await eventually("the private cupsd to run", async () => {
      const answer = await run("lpstat", ["-r"], { env }).then((r) => r.stdout, (e) => e.stdout ?? "");
      assert.match(answer, /scheduler is running/);
    });
  } catch (failure) {
    await close();
    throw failure;
  }
  return {
    socket,
    lp: (args) => run("lp", args, { env }),
    close,
  };
}
