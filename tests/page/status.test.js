// What the statuses really say, against kolm-desktop --headless, the companion tool and the shared
// test hub: whether the assistant sees a connection, the tool's own words after its end, removing
// what was added, and what a mode without a window cannot do.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, unlinkSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import { SCHEMES, assertAccessible, closedPort, eventually, launchBrowser, openPage, startHeadless, startServer } from "./harness.js";
import { cupsAvailable, startCupsd, startTestHub } from "./services.js";

const run = promisify(execFile);
const T = { timeout: 120_000 };
// The getting-started guide shows these: KOLM_WRITE_DOC_SCREENSHOTS=1 renews docs/screenshots,
// every other run writes beside the other artifacts and leaves the checkout as it is.
const SHOTS =
  process.env.KOLM_WRITE_DOC_SCREENSHOTS === "1"
    ? fileURLToPath(new URL("../../docs/screenshots/", import.meta.url))
    : path.join(process.env.KOLM_ARTIFACTS ?? path.resolve("../../build/page-artifacts"), "docs");
mkdirSync(SHOTS, { recursive: true });
const UNSEEN = "Assistent sieht sie noch nicht";
const REFUSED = "kolm: der Hub hat den API-Key abgelehnt (HTTP 401)";

const skip = (!process.env.KOLM_DESKTOP || !process.env.KOLM_TEST_HUB) && "KOLM_DESKTOP or KOLM_TEST_HUB not set";

// The program in a folder of its own with its modules, so that the companion tool beside the
// build's copy is not found; KOLM_CLI_BIN names a link the tests make and take away.
function isolatedProgram(dir) {
  const built = process.env.KOLM_DESKTOP;
  const from = path.dirname(built);
  const bin = path.join(dir, "bin");
  mkdirSync(bin);
  copyFileSync(built, path.join(bin, "kolm-desktop"));
  for (const f of readdirSync(from)) if (/^libkolm_.*\.so$/.test(f)) symlinkSync(path.join(from, f), path.join(bin, f));
  const tool = path.join(dir, "tool", "kolm");
  mkdirSync(path.dirname(tool));
  return {
    program: path.join(bin, "kolm-desktop"),
    tool,
    provide: () => existsSync(tool) || symlinkSync(path.join(from, "kolm"), tool),
    withdraw: () => existsSync(tool) && unlinkSync(tool),
  };
}

async function post(app, route, body) {
  const response = await fetch(app.base + route, {
    method: "POST",
    headers: { "X-Kolm-Token": app.token, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

const state = (app) => app.api("/api/state");

const byName = (profiles, name) => Object.values(profiles).find((p) => p.name === name);

async function withPage(browser, app, section, body, { colorScheme = "light" } = {}) {
  const view = await openPage(browser, app.base, `settings.html?token=${app.token}&section=${section}`, {
    viewport: { width: 1040, height: 760 },
    colorScheme,
  });
  try {
    await view.page.waitForFunction(() => document.getElementById("title").textContent !== "");
    await body(view.page);
    assert.deepEqual(view.errors, [], "the page threw");
  } finally {
    await view.close();
  }
}

// Running processes whose command line holds the text.
function processesWith(needle) {
  let count = 0;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      const state = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1]?.[0];
      if (args.split("\0").includes(needle) && state !== "Z") count++;
    } catch {
      // gone meanwhile
    }
  }
  return count;
}

// Names squeezed by a long status to a few letters a line.
const narrowNames = (page) => page.$$eval(".row-main", (els) => els
  .filter((e) => e.getBoundingClientRect().width < 100).map((e) => e.textContent));

// Each row's visible text, the badges' tooltips left aside.
const rowTexts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));

describe("statuses against kolm-desktop --headless and the test hub", { skip }, () => {
  let browser, hub, app, dir, tool;

  before(async () => {
    browser = await launchBrowser();
    hub = await startTestHub("sid=status", ["--tunnels", "--mcp"]);
    dir = mkdtempSync(path.join(os.tmpdir(), "kolm-status-"));
    tool = isolatedProgram(dir);
    tool.provide();
    const jar = hub.writeJar(path.join(dir, "cookies.txt"));
    app = await startHeadless(["--endpoint", hub.url, "--cookie-jar", jar], { program: tool.program, env: { KOLM_CLI_BIN: tool.tool } });
  });
  after(async () => {
    await app?.close();
    hub?.close();
    await browser?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const refuseKeys = (refuse) => fetch(`${hub.url}/test/tool-keys`, { method: "POST", body: JSON.stringify({ refuse }) });
  // Fixed ids keep the rows (listed by id) in the same order in every screenshot.
  const connect = async (name, id) => {
    const answer = await post(app, "/api/databases/connect", { id, engine: "sqlite", name, path: path.join(dir, `${name}.db`) });
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    return byName(answer.body.profiles, name);
  };

  it("profiles: only the one the assistant sees counts as connected; the others are marked and named", T, async () => {
    const seen = await connect("Mit Assistent", "a-seen");
    assert.match(seen.detail, /^3\.\d+\.\d+ · MCP aktiv$/);
    await refuseKeys(true);
    const refused = await connect("Schlüssel abgelehnt", "b-refused").finally(() => refuseKeys(false));
    assert.match(refused.detail, /der Assistent aber nicht: kolm: der Hub hat den API-Key abgelehnt \(HTTP 401\)$/);
    tool.withdraw();
    const missing = await connect("Ohne Werkzeug", "c-no-tool").finally(() => tool.provide());
    assert.match(missing.detail, /die KOLM-CLI wurde nicht gefunden$/);
    // The state keeps the Part's "ok" for all three; the page tells them apart.
    assert.deepEqual([seen.state, refused.state, missing.state], ["ok", "ok", "ok"]);

    for (const colorScheme of SCHEMES) {
      await withPage(browser, app, "sqlite", async (page) => {
        await page.waitForFunction(() => document.querySelectorAll(".pick-row").length === 3);
        // Rows come in the order of their ids; they are compared by name.
        const rows = (await rowTexts(page, ".pick-row")).sort();
        assert.deepEqual(rows, [
          `Mit Assistent Status in Ordnung ${seen.detail}`,
          `Ohne Werkzeug Status in Ordnung ${UNSEEN} ${missing.detail}`,
          `Schlüssel abgelehnt Status in Ordnung ${UNSEEN} ${refused.detail}`,
        ]);
        // The mark is more than a colour: an icon and its wording, and its badge is not green.
        const marks = await page.$$eval(".pick-row", (els) => els.map((e) => [
          e.querySelector(".row-main").textContent, e.querySelector(".badge").className, e.querySelectorAll(".status-warning svg").length,
        ]));
        assert.deepEqual(marks.sort(), [["Mit Assistent", "badge ok", 0], ["Ohne Werkzeug", "badge warn", 1], ["Schlüssel abgelehnt", "badge warn", 1]]);
        assert.deepEqual(await narrowNames(page), []);
        await assertAccessible(page, `the SQLite section (${colorScheme})`);
        await page.screenshot({ path: path.join(SHOTS, `status-databases-${colorScheme}.png`) });

        await page.click('.nav-item[data-section="overview"]');
        const card = page.locator('[data-k="card:sqlite"]');
        await eventually("the SQLite card", async () => (await card.innerText()).replace(/\s+/g, " ").trim()
          .replace(/: (.*)$/, (_, names) => `: ${names.split(", ").sort().join(", ")}`),
        "SQLite 1 verbunden Ohne Assistent: Ohne Werkzeug, Schlüssel abgelehnt");
        await assertAccessible(page, `the overview (${colorScheme})`);
        await page.screenshot({ path: path.join(SHOTS, `status-overview-${colorScheme}.png`) });
      }, { colorScheme });
    }
  });

  it("tunnels: a retrying Connect is marked; a refused key's own message stays in the log after the end", T, async () => {
    const start = async (body) => {
      const answer = await post(app, "/api/tunnel/start", { id: "", public: false, tunnelId: "", ...body });
      assert.equal(answer.status, 200, JSON.stringify(answer.body));
    };
    await start({ name: "Web", mode: "expose", public: true, port: await closedPort() });
    await eventually("the Expose address", async () => assert.match((await state(app)).tunnels[0].url, /^https:\/\//));
    await refuseKeys(true);
    try {
      await start({ name: "Abgelehnt", mode: "expose", port: await closedPort() });
      const ended = await eventually("the refused tunnel to end", async () => {
        const t = (await state(app)).tunnels.find((x) => x.name === "Abgelehnt");
        assert.equal(t.state, "failed");
        return t;
      });
      // The end's description stays the detail; the tool's reason is in the log, kept after the end.
      assert.equal(ended.detail, "exit status 2");
      assert.equal(ended.running, false);
      assert.ok(ended.log.includes(REFUSED), ended.log);
    } finally {
      await refuseKeys(false);
    }
    // Started after the refusal, since it keeps trying and a refused key would end it.
    await start({ name: "Unbekannt", mode: "connect", port: await closedPort(), tunnelId: "gibt-es-nicht" });
    await eventually("the Connect refusal", async () => {
      const unknown = (await state(app)).tunnels[2];
      assert.match(unknown.log, /der Hub lehnt den Tunnel ab: unbekannter Tunnel; neuer Versuch folgt/);
      assert.equal(unknown.state, "ok");
    });

    for (const colorScheme of SCHEMES) {
      await withPage(browser, app, "tunnel", async (page) => {
        await page.waitForFunction(() => document.querySelectorAll(".pick-row").length === 3);
        const rows = await rowTexts(page, ".pick-row");
        assert.equal(rows.length, 3);
        assert.ok(!rows[0].includes("Noch nicht mit dem Hub verbunden"), rows[0]);
        assert.match(rows[0], /Status in Ordnung https:\/\//);
        assert.ok(rows[1].endsWith(`Status fehlgeschlagen exit status 2 · ${REFUSED}`), rows[1]);
        assert.match(rows[2], /Noch nicht mit dem Hub verbunden .*unbekannter Tunnel; neuer Versuch folgt$/);

        await page.click(".pick-row >> nth=1");
        await eventually("the ended tunnel's log", () => page.textContent('[data-k="tunnel-log"]').then((t) => t.includes(REFUSED)), true);
        assert.ok((await page.innerText("#panel .form .status")).includes(REFUSED));
        assert.deepEqual(await narrowNames(page), []);
        await assertAccessible(page, `the tunnel section (${colorScheme})`);
        await page.screenshot({ path: path.join(SHOTS, `status-tunnels-${colorScheme}.png`) });
      }, { colorScheme });
    }
  });

  it("the sandbox's refused start shows the tool's reason; without output the log says so", T, async () => {
    await withPage(browser, app, "sandbox", async (page) => {
      assert.equal(await page.textContent('[data-k="sandbox-log"]'), "Noch keine Ausgabe.");
      await refuseKeys(true);
      try {
        await page.fill("#sandbox-workspace", dir);
        await page.click("text=Sandbox starten");
        await eventually("the failed sandbox", async () => (await state(app)).sandbox.state, "failed");
      } finally {
        await refuseKeys(false);
      }
      await eventually("the reason beside the badge", async () => (await page.innerText("#panel .status")).includes(REFUSED), true);
      assert.ok((await page.textContent('[data-k="sandbox-log"]')).includes(REFUSED));
      await assertAccessible(page, "the failed sandbox");
    });
  });

  it("removing asks first; profiles and tunnels go with their child, from the state and the file", T, async () => {
    const file = path.join(app.home, "config", "Kolm", "connections.json");
    await withPage(browser, app, "sqlite", async (page) => {
      const { profiles } = await state(app);
      const gone = byName(profiles, "Ohne Werkzeug");
      await page.click(`[data-k="profile:${gone.id}"]`);
      await page.click(`[aria-label="Verbindung Ohne Werkzeug entfernen"]`);
      // Cancelling leaves it; the focus stays on the harmless choice.
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Abbrechen");
      for (const colorScheme of SCHEMES) {
        await page.emulateMedia({ colorScheme });
        await assertAccessible(page, `the open confirmation (${colorScheme})`);
      }
      await page.click("text=Abbrechen");
      assert.ok(byName((await state(app)).profiles, "Ohne Werkzeug"));
      await page.click(`[aria-label="Verbindung Ohne Werkzeug entfernen"]`);
      await page.click(`[aria-label="Verbindung Ohne Werkzeug endgültig entfernen"]`);
      await page.waitForFunction(() => document.querySelectorAll(".pick-row").length === 2);
      assert.equal(byName((await state(app)).profiles, "Ohne Werkzeug"), undefined);
      assert.ok(!readFileSync(file, "utf8").includes(gone.id));

      // The connector of a removed profile ends with it.
      const seen = byName((await state(app)).profiles, "Mit Assistent");
      assert.equal(processesWith(seen.path), 1, "the connector runs");
      assert.equal((await post(app, "/api/databases/remove", { id: seen.id })).status, 200);
      await eventually("the connector to end", () => processesWith(seen.path), 0);
    });

    await withPage(browser, app, "tunnel", async (page) => {
      const web = (await state(app)).tunnels.find((t) => t.name === "Web");
      assert.equal(web.running, true);
      await page.click(`[data-k="tunnel:${web.id}"]`);
      await page.click(`[aria-label="Tunnel Web entfernen"]`);
      await page.click(`[aria-label="Tunnel Web endgültig entfernen"]`);
      await page.waitForFunction(() => document.querySelectorAll(".pick-row").length === 2);
      assert.equal((await state(app)).tunnels.some((t) => t.id === web.id), false);
      assert.ok(!readFileSync(file, "utf8").includes(web.id));
    });

    // Bad input answers 400 in German; an unknown record says so; the picture stays.
    const cases = [
      ["/api/databases/remove", {}, "die Verbindung fehlt"],
      ["/api/databases/remove", { id: "nix" }, "diese Verbindung ist nicht bekannt"],
      ["/api/tunnel/remove", { id: " " }, "der Tunnel fehlt"],
      ["/api/tunnel/remove", { id: "nix" }, "dieser Tunnel ist nicht bekannt"],
      ["/api/printers/remove", { id: 5 }, "der Drucker fehlt"],
      ["/api/printers/remove", { id: "nix" }, "dieser Drucker ist nicht bekannt"],
    ];
    for (const [route, body, error] of cases) assert.deepEqual(await post(app, route, body), { status: 400, body: { error } }, route);
    const wrongToken = await fetch(app.base + "/api/tunnel/remove", { method: "POST", headers: { "X-Kolm-Token": "x".repeat(32) }, body: "{}" });
    assert.equal(wrongToken.status, 401);
  });

  it("without a window the pickers and the composer are disabled with the reason; a failed action shows beside its button", T, async () => {
    assert.equal((await state(app)).shell.windowed, false);
    await withPage(browser, app, "sandbox", async (page) => {
      assert.equal(await page.isDisabled('[data-k="sandbox-workspace-pick"]'), true);
      assert.equal(await page.textContent("#sandbox-workspace-hint"), "Ohne Fenster nicht verfügbar: Pfad eintippen");
      assert.equal(await page.getAttribute('[data-k="sandbox-workspace-pick"]', "aria-describedby"), "sandbox-workspace-hint");
      await page.click('.nav-item[data-section="shortcuts"]');
      assert.equal(await page.isDisabled('[data-k="composer-open"]'), true);
      assert.equal(await page.textContent("#composer-open-reason"), "Ohne Fenster nicht verfügbar");
      await assertAccessible(page, "the shortcuts without a window");

      await page.click('.nav-item[data-section="extension"]');
      await page.click("text=Ordner zeigen");
      const beside = page.locator('.actions:has([data-k="ext-open"]) .action-error');
      await eventually("the failure beside the button", () => beside.textContent(), "Die Extension ist noch nicht installiert.");
      assert.equal(await page.textContent("#error"), "");
      await assertAccessible(page, "a failure beside its button");
    });
  });
});

describe("printer removal against kolm-desktop --headless and a private cupsd", { skip: skip || (!cupsAvailable() && "no cupsd") }, () => {
  let browser, hub, app, cups, dir;
  before(async () => {
    browser = await launchBrowser();
    hub = await startTestHub("sid=printers");
    cups = await startCupsd();
    dir = mkdtempSync(path.join(os.tmpdir(), "kolm-remove-"));
    const jar = hub.writeJar(path.join(dir, "cookies.txt"));
    app = await startHeadless(["--endpoint", hub.url, "--cookie-jar", jar], { env: { CUPS_SERVER: cups.socket } });
  });
  after(async () => {
    await app?.close();
    await cups?.close();
    hub?.close();
    await browser?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("a removed printer takes its print queue with it", T, async () => {
    const added = await post(app, "/api/printers/add", { name: "Post", spaceId: "space-b", spaceName: "B" });
    assert.equal(added.status, 200, JSON.stringify(added.body));
    const [printer] = added.body.printers;
    const queues = async () => (await run("lpstat", ["-v"], { env: { ...process.env, CUPS_SERVER: cups.socket } }).catch((e) => e)).stdout ?? "";
    assert.match(await queues(), new RegExp(printer.queue));
    await withPage(browser, app, "printer", async (page) => {
      await page.click('[aria-label="Drucker Post entfernen"]');
      for (const colorScheme of SCHEMES) {
        await page.emulateMedia({ colorScheme });
        await assertAccessible(page, `a printer's open confirmation (${colorScheme})`);
      }
      await page.click('[aria-label="Drucker Post endgültig entfernen"]');
      await page.waitForFunction(() => document.getElementById("panel").innerText.includes("Noch kein Drucker."));
    });
    assert.deepEqual((await state(app)).printers, []);
    assert.doesNotMatch(await queues(), new RegExp(printer.queue));
  });
});

describe("settings actions that meet a pending one", () => {
  it("a second click while the same request runs says so beside the button", T, async () => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    const picture = { profiles: {}, tunnels: [], sandbox: { state: "idle", label: "Nicht gestartet", log: "" }, shell: { windowed: true } };
    const server = await startServer({
      api: async (r) => {
        if (r.path === "/api/state") return { body: picture };
        if (r.path === "/api/sandbox/start") {
          await held;
          return { status: 400, body: { error: "die Sandbox läuft bereits" } };
        }
        return { status: 404, body: { error: "unbekannt" } };
      },
    });
    const browser = await launchBrowser();
    try {
      const { page, close } = await openPage(browser, server.base, "settings.html?token=t&section=sandbox");
      await page.waitForFunction(() => document.getElementById("title").textContent === "Sandbox");
      assert.equal(await page.isDisabled('[data-k="sandbox-workspace-pick"]'), false);
      await page.click("text=Sandbox starten");
      await page.click("text=Sandbox starten");
      const beside = page.locator(".actions .action-error");
      await eventually("the refusal of the second click", () => beside.textContent(), "Einen Moment: die vorige Anfrage dazu läuft noch.");
      release();
      // The first one's own failure, begun with a capital as it stands alone.
      await eventually("the first one's failure", () => beside.textContent(), "Die Sandbox läuft bereits");
      await close();
    } finally {
      await browser.close();
      await server.close();
    }
  });
});
