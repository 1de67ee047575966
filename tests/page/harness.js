// Shared setup for the page tests: a static server for the page set with a few fake routes,
// Debian's chromium, and a scriptable stand-in for the desktop app's message handler.
import assert from "node:assert/strict";
import { accessSync, constants, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";
import http from "node:http";
import { createServer } from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { inspect } from "node:util";
import { chromium } from "playwright-core";

// One limit for every awaited step: well below a test's limit, so a page that never reaches a
// state fails with the step that waited; long enough for a loaded two-core machine.
export const STEP_MS = 15_000;

// Reads until the page has reached a state, as a page draws after an action, not during it.
// With `want`, `read()` must give a value deep-equal to it; without, `read()` must not throw
// (an assertion inside it). Resolves with the last value read; fails naming what it waited
// for and what it saw last.
export async function eventually(what, read, ...want) {
  const end = Date.now() + STEP_MS;
  for (let pause = 10; ; pause = Math.min(pause * 2, 200)) {
    let last;
    try {
      const seen = await read();
      if (!want.length) return seen;
      last = inspect(seen, { depth: 6 });
      assert.deepStrictEqual(seen, want[0]);
      return seen;
    } catch (failure) {
      if (Date.now() >= end) {
        const wanted = want.length ? ` to be ${inspect(want[0], { depth: 6 })}` : "";
        throw new Error(`waited ${STEP_MS / 1000} s for ${what}${wanted}; last seen: ${last ?? failure.message}`, { cause: failure });
      }
    }
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
}

export const pagesRoot = path.resolve(
  process.env.KOLM_PAGES ?? fileURLToPath(new URL("../../frontend/pages/", import.meta.url)),
);

export const GOOD_TOKEN = "0123456789abcdef0123456789abcdef";
export const STATE = { endpoint: "https://app.kolm.example", shortcut: { label: "Umschalt+Strg+J" } };
export const TOKEN_ERROR = "das Token fehlt oder ist falsch";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// Serves the page set read-only, plus /landed (where the chooser navigates to in tests), /silent
// (which never answers) and a
// fake /api/state that records the token header of every call. `api(request)`, when given,
// answers first: request is {method, path, token, body}; it returns {status, body} or nothing.
export async function startServer({ api } = {}) {
  accessSync(path.join(pagesRoot, "index.html"), constants.R_OK); // a wrong KOLM_PAGES fails here
  const apiCalls = [];
  const silent = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (api && url.pathname.startsWith("/api/")) {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const raw = Buffer.concat(chunks).toString("utf8");
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      const request = {
        method: req.method,
        path: url.pathname,
        token: req.headers["x-kolm-token"] ?? null,
        type: req.headers["content-type"] ?? null,
        body,
      };
      const answer = await api(request);
      if (answer) {
        res.writeHead(answer.status ?? 200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
        res.end(JSON.stringify(answer.body ?? {}));
        return;
      }
    }
    // An instance that takes the request and never answers.
    if (url.pathname === "/silent") {
      silent.push(res);
      return;
    }
    if (url.pathname === "/landed") {
      res.writeHead(200, { "Content-Type": TYPES[".html"] });
      res.end("<!doctype html><title>Gelandet</title><p>Instanz</p>");
      return;
    }
    if (url.pathname === "/api/state") {
      const token = req.headers["x-kolm-token"] ?? null;
      apiCalls.push({ token, method: req.method });
      const ok = token === GOOD_TOKEN;
      res.writeHead(ok ? 200 : 401, {
        "Content-Type": "application/json",
        "Cache-Control": "no-store",
      });
      res.end(JSON.stringify(ok ? STATE : { error: TOKEN_ERROR }));
      return;
    }
    const file = path.resolve(pagesRoot, "." + decodeURIComponent(url.pathname));
    if (!file.startsWith(pagesRoot + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    apiCalls,
    close: () => {
      for (const res of silent) res.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error("chromium not found on PATH; install it or set CHROMIUM");
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Playwright adds --no-sandbox by itself when the sandbox is off; root cannot use it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its own scripts. `config` maps a method name to one behaviour or a
// list used in order (the last one repeats):
//   {value}          resolve with value
//   {reject}         reject with that value as is (a text, an object, ...)
//   {error}          reject with new Error(error)
//   hold: true       stay pending until window.__bridge.release(method)
// "{origin}" inside a value becomes the page's origin, so answers can point at the test server.
// Without a config the page gets no handler at all.
function installFakeBridge(config) {
  try {
    if (sessionStorage.getItem("kolm-history-start") === null) {
      sessionStorage.setItem("kolm-history-start", String(history.length));
    }
  } catch {
    // opaque origins have no storage
  }
  if (!config) return;
  // The call log lives in session storage, so calls made just before a navigation survive it.
  const calls = JSON.parse(sessionStorage.getItem("kolm-calls") ?? "[]");
  const held = [];
  const queues = Object.fromEntries(
    Object.entries(config).map(([method, b]) => [method, Array.isArray(b) ? [...b] : [b]]),
  );
  const withOrigin = (value) =>
    value === undefined
      ? undefined
      : JSON.parse(JSON.stringify(value).replaceAll("{origin}", location.origin));
  const settle = (behaviour, resolve, reject) => {
    if ("reject" in behaviour) reject(behaviour.reject);
    else if ("error" in behaviour) reject(new Error(behaviour.error));
    else resolve(withOrigin(behaviour.value));
  };
  window.webkit = {
    messageHandlers: {
      kolmApp: {
        postMessage(message) {
          calls.push(JSON.parse(JSON.stringify(message)));
          sessionStorage.setItem("kolm-calls", JSON.stringify(calls));
          const queue = queues[message.method];
          const behaviour = !queue
            ? { error: `unerwarteter Aufruf ${message.method}` }
            : queue.length > 1
              ? queue.shift()
              : queue[0];
          return new Promise((resolve, reject) => {
            const run = () => settle(behaviour, resolve, reject);
            if (behaviour.hold) held.push({ method: message.method, run });
            else run();
          });
        },
      },
    },
  };
  window.__bridge = {
    calls,
    release(method) {
      const index = held.findIndex((h) => h.method === method);
      if (index < 0) throw new Error(`nothing held for ${method}`);
      held.splice(index, 1)[0].run();
    },
  };
}

// Anything the page's content security policy refused counts as an error of the page.
export function watchPolicy(page, errors) {
  page.on("console", (message) => {
    if (message.type() === "error" && message.text().includes("Content Security Policy")) errors.push(message.text());
  });
}

// Opens a page of the set in a fresh context. Requests that leave the test server are aborted
// and collected in `outside`, so a page that reaches for the network shows up.
export async function openPage(browser, base, file, { bridge = null, viewport, beforeLoad, colorScheme = "light" } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1280, height: 800 }, colorScheme });
  const outside = [];
  await context.route(
    (url) => url.origin !== base,
    (route) => {
      outside.push(route.request().url());
      return route.abort();
    },
  );
  context.setDefaultTimeout(STEP_MS);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  watchPolicy(page, errors);
  await page.addInitScript(installFakeBridge, bridge);
  await beforeLoad?.(page);
  await page.goto(`${base}/${file}`);
  return { page, context, outside, errors, close: () => context.close() };
}

// kolm-desktop --headless with its own home folder; resolves with the settings address it
// prints first. KOLM_DESKTOP names the program unless `program` does; `env` adds variables
// (CUPS_SERVER, ...).
export async function startHeadless(extra = [], { env: more = {}, program = process.env.KOLM_DESKTOP } = {}) {
  const { spawn } = await import("node:child_process");
  const { mkdtemp, rm } = await import("node:fs/promises");
  const os = await import("node:os");
  if (!program) throw new Error("KOLM_DESKTOP is not set");
  const home = await mkdtemp(path.join(os.tmpdir(), "kolm-page-"));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, "config") };
  for (const drop of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "KOLM_OPEN_URL", "XDG_STATE_HOME",
    "XDG_RUNTIME_DIR"]) delete env[drop];
  Object.assign(env, more);
  const child = spawn(program, ["--headless", ...extra], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.resume();
  const line = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("kolm-desktop printed no address")), STEP_MS);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, end));
      }
    });
    child.on("exit", (code) => reject(new Error(`kolm-desktop ended with ${code}`)));
  });
  // Ends with the test process even when an after hook never runs.
  process.on("exit", () => child.kill("SIGKILL"));
  child.unref();
  child.stdout.unref();
  child.stderr.unref();
  const address = new URL(line);
  const token = address.searchParams.get("token");
  const base = address.origin;
  const api = async (route, body) => {
    const response = await fetch(base + route, {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Kolm-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return response.json();
  };
  return {
    base,
    token,
    api,
    home,
    close: async () => {
      child.kill("SIGKILL");
      await rm(home, { recursive: true, force: true });
    },
  };
}

// Both schemes the pages follow; every accessibility check runs in each.
// A loopback port nothing listens on now, asked of the system each time: other tests run beside.
export async function closedPort() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return String(port);
}

export const SCHEMES = ["light", "dark"];

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// Fails naming every WCAG 2.1 A/AA rule the page as drawn now breaks, with its targets, and
// every one of `also` (rules axe keeps off by default). The source is evaluated rather than
// added as a script tag: the agent's policy refuses inline scripts, and evaluation is not
// subject to it.
export async function assertAccessible(page, what, also = []) {
  // Colours are measured once they have settled: a switch of scheme runs the transitions.
  await page.waitForFunction(() => document.getAnimations()
    .every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity));
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async (also) => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      rules: Object.fromEntries(also.map((id) => [id, { enabled: true }])),
      resultTypes: ["violations"],
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  }, also);
  assert.deepEqual(violations, [], `${what} breaks WCAG 2.1 AA:\n${violations.join("\n")}`);
}
