// The settings page in Debian's chromium: rendering from snapshots served by a scripted stand-in,
// and real round-trips against kolm-desktop --headless for the routes it serves.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { SCHEMES, assertAccessible, closedPort, eventually, launchBrowser, openPage, startHeadless, startServer } from "./harness.js";
import { cupsAvailable, startCupsd, startTestHub } from "./services.js";

const T = { timeout: 60_000 };
const TOKEN = "feedfacefeedfacefeedfacefeedface";
const SHOTS = process.env.KOLM_ARTIFACTS ?? path.resolve("../../build/page-artifacts");
const SECTIONS = [
  "general", "instances", "extension", "overview", "sqlite", "postgres", "mysql", "mssql", "redis",
  "supabase", "tunnel", "sandbox", "printer", "jobs", "folders", "menu", "notify", "shortcuts",
];

// A rich picture: every section has something to show, with long German texts.
function richSnapshot(text = (s) => s) {
  const profile = (id, engine, name, extra = {}) => ({
    id, name: text(name), engine, host: "", port: "", user: "", database: "", sslMode: "", encrypt: "",
    path: "", url: "", db: "", hasPassword: false, hasApiKey: false, connected: false,
    state: "idle", label: "Nicht verbunden", detail: "", ...extra,
  });
  return {
    endpoint: "https://app.kolm.example",
    profiles: {
      a1: profile("a1", "postgres", "Buchhaltung", {
        host: "db.intern", port: "5433", user: "kasse", database: "buch", hasPassword: true, connected: true,
        state: "ok", label: "Status in Ordnung", detail: "PostgreSQL 15.4 · MCP aktiv",
      }),
      a2: profile("a2", "postgres", "Lager", {
        state: "failed", label: "Status fehlgeschlagen",
        detail: "die Verbindung zur Datenbank ist fehlgeschlagen: Verbindung abgelehnt",
      }),
      b1: profile("b1", "mariadb", "Shop-Datenbank mit sehr langem Namen für die Überprüfung", { host: "shop" }),
      c1: profile("c1", "sqlite", "Notizen", { path: "/home/anna/Dokumente/notizen.sqlite" }),
      d1: profile("d1", "redis", "Cache", { db: "2", hasPassword: true }),
      e1: profile("e1", "supabase", "Projekt", { url: "https://xyz.supabase.co", hasApiKey: true }),
      f1: profile("f1", "mssql", "Warenwirtschaft", { encrypt: "disable" }),
    },
    tunnels: [
      {
        id: "t1", name: text("Entwicklung"), mode: "expose", public: true, port: "8080", listen: "", tunnelId: "",
        running: true, state: "ok", label: "Status in Ordnung", detail: "", url: "https://t1.kolm.example",
        log: text("verbunden mit dem Hub\nöffentlich unter https://t1.kolm.example\n"),
      },
      {
        id: "t2", name: "Datenbank", mode: "connect", public: false, port: "5432", listen: "", tunnelId: "abc",
        running: false, state: "failed", label: "Status fehlgeschlagen", detail: "beendet mit Code 1", url: "", log: "",
      },
    ],
    sandbox: {
      workspace: "/home/anna/Projekte", hubUrl: "https://app.kolm.example", mode: "python-safe", running: false,
      state: "idle", label: "Nicht gestartet", detail: "", log: "",
    },
    printers: [
      { id: "p1", name: text("Rechnungen"), spaceId: "s1", spaceName: text("Buchhaltung 2026"), queue: "KOLM_Rechnungen", port: 40123, state: "ok", label: "Bereit", detail: "" },
    ],
    printJobs: [
      { id: "j1", printerId: "p1", printerName: "Rechnungen", queue: "q", name: text("Rechnung 2026-0042.pdf"), state: "filed", label: "Abgelegt", detail: "in Buchhaltung 2026", at: "2026-12-20T10:00:00+01:00" },
      { id: "j2", printerId: "p1", printerName: "", queue: "q", name: "Brief.pdf", state: "queued", label: "Wartet", detail: "", at: "2026-12-20T10:01:00+01:00" },
      { id: "j3", printerId: "p1", printerName: "Rechnungen", queue: "q", name: "Angebot.pdf", state: "failed", label: "Fehlgeschlagen", detail: "die Anmeldung beim Hub fehlt", at: "2026-12-20T10:02:00+01:00" },
    ],
    folders: [
      { id: "o1", path: text("/home/anna/Scans"), spaceId: "s1", spaceName: "Buchhaltung 2026", enabled: true, state: "ok", label: "Überwacht", detail: "" },
      { id: "o2", path: "/home/anna/Downloads/Rechnungen", spaceId: "s2", spaceName: "", enabled: false, state: "idle", label: "Pausiert", detail: "" },
    ],
    launchAtLogin: true,
    notify: false,
    webMenus: true,
    shell: {
      notifications: { permission: "denied", lastError: "der Benachrichtigungsdienst antwortet nicht" },
      hotkeys: {
        state: "partial", message: "Von einem anderen Programm belegt: Strg+,",
        keys: [{ number: 1, label: "Umschalt+Strg+J", active: true }, { number: 2, label: "Strg+,", active: false }],
      },
      webMenus: [
        { label: text("Ablage"), items: [
          { label: text("Neues Dokument"), accelerator: "Strg+N", submenu: false },
          { label: "Exportieren", accelerator: "", submenu: true },
        ] },
      ],
    },
    launchNote: "",
    extension: {
      version: "1.4.2", endpoint: "", id: "abcdefghijklmnopabcdefghijklmnop", path: "/x", state: "ok",
      label: "Installiert", detail: "Chrome, Chromium", browsers: ["Chrome"],
    },
    spaces: [{ id: "s1", name: text("Buchhaltung 2026") }, { id: "s2", name: "Verträge" }],
    shortcut: { key: "j", cmd: false, shift: true, alt: false, ctrl: true, label: "Umschalt+Strg+J" },
  };
}

// The stand-in server: answers /api/* from `world`, records every call.
const world = { picture: richSnapshot(), routes: {}, calls: [], instances: null };
let server;
let browser;

function handleApi(request) {
  if (request.token !== TOKEN) return { status: 401, body: { error: "das Token fehlt oder ist falsch" } };
  world.calls.push(request);
  const handler = world.routes[request.path];
  if (handler) return handler(request);
  if (request.path === "/api/state") return { body: world.picture };
  if (request.path === "/api/doctor") return { body: { ok: true, items: [] } };
  if (request.path === "/api/instances") {
    return world.instances ? { body: world.instances } : { status: 503, body: { error: "Instanzen sind nicht verfügbar" } };
  }
  return { status: 404, body: { error: "unbekannt" } };
}

function reset(picture = richSnapshot()) {
  world.picture = picture;
  world.routes = {};
  world.calls = [];
  world.instances = null;
}

const posts = (route) => world.calls.filter((c) => c.method === "POST" && c.path === route).map((c) => c.body);
const gets = (route) => world.calls.filter((c) => c.method === "GET" && c.path === route).length;

before(async () => {
  server = await startServer({ api: handleApi });
  browser = await launchBrowser();
  mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function withSettings(section, body, { viewport, clock = false, base = server.base, token = TOKEN } = {}) {
  const view = await openPage(browser, base, `settings.html?token=${token}&section=${section}`, {
    viewport: viewport ?? { width: 1040, height: 720 },
    beforeLoad: clock ? (page) => page.clock.install() : undefined,
  });
  try {
    await rendered(view.page);
    await body(view.page, view);
    assert.deepEqual(view.errors, [], "the page threw");
  } finally {
    await view.close();
  }
}

// The first render is done when the title is set; the picture is in when the state was read.
const rendered = (page) => page.waitForFunction(() => document.getElementById("title").textContent !== "");
// The panel as drawn, without a failure shown beside a control.
const panelText = (page) => page.evaluate(() => {
  const panel = document.getElementById("panel");
  const failure = panel.querySelector(".action-error");
  if (failure) failure.hidden = true;
  const shown = panel.innerText;
  if (failure) failure.hidden = false;
  return shown;
});
// A failure shows beside the control it came from, or on the error line.
const errorText = (page) => page.evaluate(() => document.getElementById("error").textContent || document.querySelector("#panel .action-error")?.textContent || "");
const navIds = (page) => page.$$eval(".nav-item", (els) => els.map((e) => e.dataset.section));
const waitText = (page, text) =>
  page.waitForFunction((t) => document.getElementById("panel").innerText.includes(t), text);
const errorIs = (page, text) => eventually("the error line", () => errorText(page), text);
// Every render replaces the panel's content: a mark on the old content tells when the next
// picture is drawn, also when it shows the same.
const markPanel = (page) => page.evaluate(() => {
  for (const el of document.getElementById("panel").children) el.dataset.old = "";
});
const redrawn = (page) => eventually("the next render", () => page.evaluate(() => document.querySelector("#panel > [data-old]") === null), true);

// Elements wider than their column, or whose text is cut off.
function layoutFaults() {
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}.${el.className?.baseVal ?? el.className} "${(el.textContent ?? "").trim().slice(0, 30)}"`;
  for (const column of document.querySelectorAll(".sidebar, .content")) {
    const box = column.getBoundingClientRect();
    const right = box.left + column.clientWidth + 0.5;
    if (column.scrollWidth > column.clientWidth + 1) faults.push(`${column.className} scrolls sideways`);
    for (const el of column.querySelectorAll("*")) {
      if (el.closest("svg") && el.tagName !== "svg") continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.right > right || r.left < box.left - 0.5) faults.push(`${name(el)} leaves its column`);
      if (["INPUT", "SELECT", "TEXTAREA"].includes(el.tagName)) continue;
      const scrolls = /(auto|scroll)/.test(getComputedStyle(el).overflowX);
      if (!scrolls && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) faults.push(`${name(el)} clipped`);
    }
  }
  return faults;
}

// Controls without a label or accessible name.
function unnamedControls() {
  return [...document.querySelectorAll("button, input, select, [tabindex]")]
    .filter((el) => {
      if (el.getAttribute("aria-label")) return false;
      if (el.labels?.length && [...el.labels].some((l) => l.textContent.trim())) return false;
      if (el.tagName === "BUTTON" && el.textContent.trim()) return false;
      return true;
    })
    .map((el) => el.outerHTML.slice(0, 80));
}

describe("settings sections", () => {
  const expected = {
    general: ["Mit der Anmeldung starten", "Startet mit", "Automatischen Start ausschalten"],
    instances: ["Instanzleiste anzeigen", "https://app.kolm.example", "Aktiv", "Öffnen", "Entfernen", "Hinzufügen"],
    extension: ["Version 1.4.2", "https://app.kolm.example", "Installiert", "In Chrome installieren", "Ordner zeigen"],
    overview: ["SQLite", "PostgreSQL", "1 verbunden", "MySQL", "Nicht verbunden", "Supabase"],
    sqlite: ["Notizen", "Datei", "Wählen", "Verbinden"],
    postgres: ["Buchhaltung", "Lager", "Weitere Verbindung", "Host", "Standard localhost", "SSL-Modus", "Verbinden"],
    mysql: ["Shop-Datenbank mit sehr langem Namen", "Benutzer", "Passwort", "Datenbank"],
    mssql: ["Warenwirtschaft", "Verschlüsselung"],
    redis: ["Cache", "Datenbanknummer", "Redis SELECT"],
    supabase: ["Projekt", "Projekt-URL", "API-Key"],
    tunnel: ["Entwicklung · Expose öffentlich · Port 8080", "Datenbank · Connect · Port 5432", "Weiterer Tunnel", "Lokaler Port", "Tunnel starten"],
    sandbox: ["Arbeitsordner", "Sandbox starten", "Stoppen", "Nicht gestartet"],
    printer: ["Rechnungen · Buchhaltung 2026", "Bereit", "Drucker hinzufügen"],
    jobs: ["Rechnung 2026-0042.pdf · Rechnungen", "Abgelegt", "Brief.pdf", "Fehlgeschlagen"],
    folders: ["/home/anna/Scans · Buchhaltung 2026", "Pausieren", "/home/anna/Downloads/Rechnungen · Space", "Überwachen", "Ordner überwachen"],
    menu: ["Instanz wechseln", "Composer", "Umschalt+Strg+J", "Erlaubt", "Ablage › Neues Dokument", "Ablage › Exportieren …", "Eigene Menüs ausschalten"],
    notify: ["Aus", "Nicht erlaubt", "Letzter Fehler: der Benachrichtigungsdienst antwortet nicht", "Benachrichtigungen einschalten", "Test-Benachrichtigung senden"],
    shortcuts: ["Composer öffnen", "Umschalt+Strg+J", "Kurzbefehl aufnehmen", "Jetzt öffnen", "Globale Tastenkürzel",
      "Einstellungen öffnen", "Strg+,", "Aktiv", "Belegt", "Von einem anderen Programm belegt: Strg+,",
      "Befehle für eigene Tastenkombinationen", "kolm-desktop --settings"],
  };
  const sizes = [{ width: 1040, height: 720 }, { width: 860, height: 560 }];

  for (const viewport of sizes) {
    it(`every section renders from a snapshot at ${viewport.width}×${viewport.height} without overflow`, T, async () => {
      reset();
      world.instances = { endpoint: "https://app.kolm.example", instances: ["https://app.kolm.example", "https://beta.kolm.example"], sidebar: true };
      await withSettings("general", async (page, view) => {
        await waitText(page, "Startet mit");
        for (const section of SECTIONS) {
          await page.click(`.nav-item[data-section="${section}"]`);
          for (const text of expected[section]) await waitText(page, text);
          await eventually(`the current item ${section}`, () => page.getAttribute(`.nav-item[data-section="${section}"]`, "aria-current"), "page");
          await eventually(`the layout of ${section}`, () => page.evaluate(layoutFaults), []);
          await eventually(`the unnamed controls in ${section}`, () => page.evaluate(unnamedControls), []);
          if (viewport.width === 1040) await page.screenshot({ path: path.join(SHOTS, `settings-${section}.png`) });
        }
        // Favicons are fetched from the instances themselves; nothing else leaves the page.
        assert.deepEqual(view.outside.filter((u) => !u.endsWith("/favicon.ico")), []);
      }, { viewport });
    });
  }

  it("every section meets WCAG 2.1 AA in both schemes", { timeout: 180_000 }, async () => {
    reset();
    world.instances = { endpoint: "https://app.kolm.example", instances: ["https://app.kolm.example", "https://beta.kolm.example"], sidebar: true };
    await withSettings("general", async (page) => {
      await waitText(page, "Startet mit");
      for (const colorScheme of SCHEMES) {
        await page.emulateMedia({ colorScheme });
        for (const section of SECTIONS) {
          await page.click(`.nav-item[data-section="${section}"]`);
          await waitText(page, expected[section][0]);
          await assertAccessible(page, `settings ${section} (${colorScheme})`);
        }
      }
    });
  });

  it("focused controls keep a ring in forced colours", T, async () => {
    reset();
    await withSettings("tunnel", async (page) => {
      await page.emulateMedia({ forcedColors: "active" });
      await page.waitForFunction(() => document.querySelector(".pick-row") !== null);
      for (const control of ["#search", ".nav-item", ".pick-row", "#panel input[type=text]", "#panel select", "#panel .btn", "#panel .log"]) {
        await page.locator(control).first().focus();
        // Keyboard focus: the ring is for :focus-visible.
        await page.keyboard.press("Shift");
        await eventually(`the ring of ${control}`, () => page.locator(control).first().evaluate((el) => {
          const style = getComputedStyle(el);
          return el === document.activeElement && style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
        }), true);
      }
    });
  });

  it("the shortcut recorder is a toggle that Escape cancels without sending", T, async () => {
    reset();
    await withSettings("shortcuts", async (page) => {
      const recorder = page.locator('[data-k="shortcut-record"]');
      await eventually("the recorder at rest", () => recorder.getAttribute("aria-pressed"), "false");
      await recorder.click();
      await eventually("the recorder on", async () => [await recorder.getAttribute("aria-pressed"), await recorder.innerText()], ["true", "Tastenkombination drücken"]);
      await page.keyboard.press("Escape");
      await eventually("the recorder off", async () => [await recorder.getAttribute("aria-pressed"), await recorder.innerText()], ["false", "Kurzbefehl aufnehmen"]);
      // A key after the cancel is no shortcut either; the next recording sends only its own key.
      await page.keyboard.press("KeyK");
      await recorder.click();
      await page.keyboard.press("Control+KeyL");
      await eventually("the sent shortcuts", () => posts("/api/shortcut"), [{ key: "l", cmd: false, shift: false, alt: false, ctrl: true }]);
    });
  });

  it("search filters items by label, hides empty groups, keeps the section shown", T, async () => {
    reset();
    await withSettings("tunnel", async (page) => {
      const cases = [
        ["sql", ["sqlite", "postgres", "mysql", "mssql"]],
        ["  SQL ", ["sqlite", "postgres", "mysql", "mssql"]],
        ["drucker", []],
        ["", SECTIONS],
      ];
      for (const [needle, ids] of cases) {
        await page.fill("#search", needle);
        await eventually(`the search ${JSON.stringify(needle)}`, async () => {
          assert.deepEqual((await navIds(page)).sort(), [...ids].sort());
          const groups = await page.$$eval(".nav-heading", (els) => els.map((e) => e.textContent));
          if (needle.trim() === "sql") assert.deepEqual(groups, ["Datenbanken"]);
          assert.equal(await page.textContent("#title"), "Tunnel");
          assert.match(await panelText(page), /Tunnel starten/);
        });
      }
    });
  });

  it("the global hotkeys, the intro and the commands to bind say what works in each session", T, async () => {
    const own = "Für Tastenkürzel aus jedem Programm richte eigene Tastenkombinationen für die Befehle kolm-desktop --composer und kolm-desktop --settings ein (in GNOME: Einstellungen → Tastatur → Tastenkombinationen → Eigene Tastenkombinationen).";
    const wayland = `Diese Arbeitsumgebung bietet keine globalen Tastenkürzel an; die Kürzel wirken nur, solange das Fenster von KOLM AI aktiv ist. ${own}`;
    const keys = (a, b, composer = "Umschalt+Strg+J") => [{ number: 1, label: composer, active: a }, { number: 2, label: "Strg+,", active: b }];
    const intro = "Der eigene Kurzbefehl öffnet den Composer, solange das Fenster von KOLM AI aktiv ist";
    const none = `${intro}; globale Tastenkürzel aus jedem Programm gibt es hier gerade nicht.`;
    const composerCommand = ["Composer öffnen", "kolm-desktop --composer"];
    const settingsCommand = ["Einstellungen öffnen", "kolm-desktop --settings"];
    // name, status, badges, kbd labels, message, intro, commands
    const cases = [
      ["X11, all grabbed", { state: "active", message: "", keys: keys(true, true), via: "x11" },
        [["Aktiv", "ok"], ["Aktiv", "ok"]], null, "", `${intro}; die globalen Tastenkürzel wirken aus jedem Programm.`, []],
      ["X11, one taken", { state: "partial", message: "Von einem anderen Programm belegt: Umschalt+Strg+J", keys: keys(false, true), via: "x11" },
        [["Belegt", "failed"], ["Aktiv", "ok"]], null, "Von einem anderen Programm belegt: Umschalt+Strg+J",
        `${intro}; aus jedem Programm wirkt nur Strg+, (Einstellungen öffnen).`, [composerCommand]],
      ["an older shell without via", { state: "partial", message: "Von einem anderen Programm belegt: Strg+,", keys: keys(true, false) },
        [["Aktiv", "ok"], ["Belegt", "failed"]], null, "Von einem anderen Programm belegt: Strg+,",
        `${intro}; aus jedem Programm wirkt nur Umschalt+Strg+J (Composer öffnen).`, [settingsCommand]],
      ["Wayland without portal", { state: "unavailable", message: wayland, keys: keys(false, false), via: "" },
        [["Nicht verfügbar", "failed"], ["Nicht verfügbar", "failed"]], null, wayland, none, [composerCommand, settingsCommand]],
      ["portal asking", { state: "off", message: "Die Arbeitsumgebung richtet die globalen Tastenkürzel ein und fragt dabei womöglich nach.", keys: keys(false, false), via: "portal" },
        [["Nicht eingerichtet", "neutral"], ["Nicht eingerichtet", "neutral"]], null,
        "Die Arbeitsumgebung richtet die globalen Tastenkürzel ein und fragt dabei womöglich nach.", `${intro}.`, []],
      ["portal bound both, the composer elsewhere", { state: "active", message: "Die Arbeitsumgebung stellt die globalen Tastenkürzel bereit.", keys: keys(true, true, "Ctrl+Alt+J"), via: "portal" },
        [["Aktiv", "ok"], ["Aktiv", "ok"]], ["Ctrl+Alt+J", "Strg+,"], "Die Arbeitsumgebung stellt die globalen Tastenkürzel bereit.",
        `${intro}; die globalen Tastenkürzel wirken aus jedem Programm.`, []],
      ["portal bound one", { state: "partial", message: "Von der Arbeitsumgebung nicht vergeben: Strg+,", keys: keys(true, false, "Meta+J"), via: "portal" },
        [["Aktiv", "ok"], ["Nicht vergeben", "failed"]], ["Meta+J", "Strg+,"], "Von der Arbeitsumgebung nicht vergeben: Strg+,",
        `${intro}; aus jedem Programm wirkt nur Meta+J (Composer öffnen).`, [settingsCommand]],
      ["not installed yet", { state: "off", message: "", keys: [] }, [["Nicht eingerichtet", "neutral"], ["Nicht eingerichtet", "neutral"]], null, "", `${intro}.`, []],
      ["no shell status", undefined, [], null, "", `${intro}.`, []],
    ];
    for (const [name, hotkeys, badges, labels, message, subtitle, commands] of cases) {
      const picture = richSnapshot();
      picture.shell.hotkeys = hotkeys;
      reset(picture);
      await withSettings("shortcuts", async (page) => {
        await waitText(page, "Kurzbefehl aufnehmen");
        // The section is drawn before the snapshot is in; the rows come with it.
        await eventually(`the hotkeys when ${name}`, async () => {
          const rows = await page.$$eval('#panel [data-k^="hotkey:"]', (els) => els.map((e) => [
            e.querySelector(".row-main").textContent, e.querySelector("kbd").textContent,
            e.querySelector(".badge").textContent, e.querySelector(".badge").className.replace("badge ", "")]));
          const shownLabels = labels ?? ["Umschalt+Strg+J", "Strg+,"];
          assert.deepEqual(rows, badges.map(([label, t], i) => [["Composer öffnen", "Einstellungen öffnen"][i], shownLabels[i], label, t]));
          assert.equal(await page.locator('[data-k="hotkeys-message"]').count(), message ? 1 : 0);
          if (message) assert.equal(await page.textContent('[data-k="hotkeys-message"]'), message);
          assert.equal(await page.textContent("#subtitle"), subtitle);
          const shownCommands = await page.$$eval('#panel [data-k^="hotkey-command:"]', (els) => els.map((e) => [
            e.querySelector(".row-main").textContent, e.querySelector("code").textContent]));
          assert.deepEqual(shownCommands, commands);
          assert.equal(await page.locator('[data-k="hotkey-commands"]').count(), commands.length ? 1 : 0);
        });
      });
    }
  });

  it("the shortcuts section reads the state again until the desktop has answered", T, async () => {
    const picture = richSnapshot();
    picture.shell.hotkeys = { state: "off", message: "Die Arbeitsumgebung richtet die globalen Tastenkürzel ein und fragt dabei womöglich nach.",
      keys: [{ number: 1, label: "Umschalt+Strg+J", active: false }, { number: 2, label: "Strg+,", active: false }], via: "portal" };
    reset(picture);
    await withSettings("shortcuts", async (page) => {
      await eventually("the waiting badges", () => page.$$eval('#panel [data-k^="hotkey:"] .badge', (els) => els.map((e) => e.textContent)), ["Nicht eingerichtet", "Nicht eingerichtet"]);
      world.picture.shell.hotkeys = { state: "active", message: "", keys: picture.shell.hotkeys.keys.map((k) => ({ ...k, active: true })), via: "portal" };
      await page.clock.runFor(2_000);
      await eventually("the bound badges", () => page.$$eval('#panel [data-k^="hotkey:"] .badge', (els) => els.map((e) => e.textContent)), ["Aktiv", "Aktiv"]);
    }, { clock: true });
  });

  it("an unknown section shows the shortcuts", T, async () => {
    reset();
    await withSettings("gibtsnicht", async (page) => {
      await waitText(page, "Kurzbefehl aufnehmen");
      await eventually("the title", () => page.textContent("#title"), "Kurzbefehle");
    });
  });

  it("polls every 2 seconds on tunnel and stops on general", T, async () => {
    reset();
    await withSettings("tunnel", async (page) => {
      await page.waitForFunction(() => document.querySelector(".pick-row") !== null);
      const start = gets("/api/state");
      for (let tick = 1; tick <= 2; tick++) {
        await markPanel(page);
        await page.clock.runFor(2_000);
        await eventually(`poll ${tick}`, () => gets("/api/state") - start, tick);
        // A tick while a read is out is skipped: the answer is drawn before the next one.
        await redrawn(page);
      }
      assert.equal(gets("/api/state") - start, 2);
      await page.click('.nav-item[data-section="general"]');
      const stopped = gets("/api/state");
      await page.clock.runFor(10_000);
      // Nothing is to happen: a pause gives a stray read the time to arrive.
      await page.waitForTimeout(100);
      assert.equal(gets("/api/state"), stopped);
    }, { clock: true });
  });
});

describe("settings actions", () => {
  it("connecting a new PostgreSQL profile named Produktion selects it", T, async () => {
    reset();
    world.routes["/api/databases/connect"] = ({ body }) => {
      const id = "n1";
      world.picture = structuredClone(world.picture);
      world.picture.profiles[id] = { ...body, id, password: undefined, hasPassword: body.password !== "", state: "ok", label: "Status in Ordnung", detail: "PostgreSQL 16 · MCP aktiv" };
      return { body: { ...world.picture, detail: "PostgreSQL 16" } };
    };
    await withSettings("postgres", async (page) => {
      await waitText(page, "Lager");
      await page.click("text=Weitere Verbindung");
      await page.fill("#postgres-name", "  Produktion ");
      await page.fill("#postgres-host", " localhost ");
      await page.fill("#postgres-password", "geheim");
      await page.click("button:text-is('Verbinden')");
      await page.waitForFunction(() => document.querySelector('[data-k="profile:n1"]')?.getAttribute("aria-pressed") === "true");
      assert.deepEqual(posts("/api/databases/connect"), [{
        id: "", engine: "postgres", name: "Produktion", host: "localhost", port: "", user: "", password: "geheim", database: "", sslMode: "",
      }]);
      await eventually("the connected form", async () => {
        assert.equal(await page.isVisible("button:text-is('Verbinden')"), false);
        assert.equal(await page.isVisible("button:text-is('Trennen')"), true);
        assert.equal(await page.inputValue("#postgres-name"), "Produktion");
        assert.equal(await page.inputValue("#postgres-password"), "");
        assert.equal(await page.getAttribute("#postgres-password", "placeholder"), "gespeichert");
      });
    });
  });

  it("a saved secret shows the placeholder and is sent empty; a failure keeps the picture", T, async () => {
    reset();
    world.routes["/api/databases/connect"] = () => ({ status: 400, body: { error: "die Verbindung zur Datenbank ist fehlgeschlagen: Zeitüberschreitung" } });
    await withSettings("redis", async (page) => {
      await page.click('[data-k="profile:d1"]');
      await eventually("the form of the saved profile", async () => {
        assert.equal(await page.inputValue("#redis-password"), "");
        assert.equal(await page.getAttribute("#redis-password", "placeholder"), "gespeichert");
        assert.equal(await page.getAttribute("#redis-password", "type"), "password");
        assert.equal(await page.inputValue("#redis-db"), "2");
      });
      await page.fill("#redis-host", "cache.intern");
      const before = await panelText(page);
      await page.click("button:text-is('Verbinden')");
      await errorIs(page, "Die Verbindung zur Datenbank ist fehlgeschlagen: Zeitüberschreitung");
      assert.deepEqual(posts("/api/databases/connect"), [{ id: "d1", engine: "redis", name: "Cache", host: "cache.intern", port: "", password: "", db: "2" }]);
      assert.equal(await panelText(page), before);
      assert.equal(await page.inputValue("#redis-host"), "cache.intern");
      // A navigation click clears the error line.
      await page.click('.nav-item[data-section="overview"]');
      await errorIs(page, "");
    });
  });

  it("a MariaDB profile in the MySQL section keeps its engine; disconnect sends the id", T, async () => {
    reset();
    world.routes["/api/databases/connect"] = () => ({ body: world.picture });
    world.routes["/api/databases/disconnect"] = () => ({ body: world.picture });
    world.picture.profiles.b1.state = "ok";
    await withSettings("mysql", async (page) => {
      await page.click('[data-k="profile:b1"]');
      await page.click("button:text-is('Trennen')");
      await eventually("the disconnect", () => posts("/api/databases/disconnect"), [{ engine: "b1" }]);
      await errorIs(page, "");
    });
    world.picture.profiles.b1.state = "idle";
    await withSettings("mysql", async (page) => {
      await page.click('[data-k="profile:b1"]');
      await page.click("button:text-is('Verbinden')");
      await eventually("the connect's engine", () => posts("/api/databases/connect")[0]?.engine, "mariadb");
      await errorIs(page, "");
    });
  });

  it("printer, folder and job actions round-trip; spaces are fetched once when unknown", T, async () => {
    reset();
    world.picture.spaces = null;
    const withSpaces = () => ({ ...world.picture, spaces: [{ id: "s1", name: "Buchhaltung 2026" }, { id: "s2", name: "Verträge" }] });
    world.routes["/api/spaces"] = () => ({ body: (world.picture = withSpaces()) });
    for (const route of ["/api/printers/add", "/api/folders/add", "/api/folders/remove", "/api/printers/jobs/delete"]) {
      world.routes[route] = () => ({ body: world.picture });
    }
    // A toggle answers with the flipped folder, so the page shows when it is through.
    world.routes["/api/folders/toggle"] = ({ body }) => {
      world.picture = structuredClone(world.picture);
      world.picture.folders.find((f) => f.id === body.id).enabled = body.enabled;
      return { body: world.picture };
    };
    world.routes["/api/pick"] = ({ body }) => ({ body: { path: body.directories ? "/home/anna/Neu" : "" } });
    await withSettings("printer", async (page) => {
      await page.waitForFunction(() => document.querySelectorAll("#printer-space option").length === 2);
      assert.equal(posts("/api/spaces").length, 1);
      await page.fill("#printer-name", "Post");
      await page.selectOption("#printer-space", "s2");
      await page.click("text=Drucker hinzufügen");
      await page.waitForFunction(() => document.getElementById("printer-name").value === "");
      assert.deepEqual(posts("/api/printers/add"), [{ name: "Post", spaceId: "s2", spaceName: "Verträge" }]);

      await page.click('.nav-item[data-section="folders"]');
      await page.click('[data-k="folder-path-pick"]');
      await page.waitForFunction(() => document.getElementById("folder-path").value === "/home/anna/Neu");
      assert.deepEqual(posts("/api/pick"), [{ directories: true }]);
      await page.click("text=Ordner überwachen");
      await page.waitForFunction(() => document.getElementById("folder-path").value === "");
      assert.deepEqual(posts("/api/folders/add"), [{ path: "/home/anna/Neu", spaceId: "s1", spaceName: "Buchhaltung 2026" }]);
      // A toggle while one is out is dropped by the page: the first is through first.
      await page.click('[data-k="folder-toggle:o1"]');
      await eventually("the first toggle", () => page.textContent('[data-k="folder-toggle:o1"]'), "Überwachen");
      await page.click('[data-k="folder-toggle:o2"]');
      await page.click('[aria-label="Ordner /home/anna/Scans entfernen"]');
      await eventually("the toggles", () => posts("/api/folders/toggle"), [{ id: "o1", enabled: false }, { id: "o2", enabled: true }]);
      await eventually("the removal", () => posts("/api/folders/remove"), [{ id: "o1" }]);

      await page.click('.nav-item[data-section="jobs"]');
      await page.click('[aria-label="Auftrag Brief.pdf entfernen"]');
      await eventually("the job's removal", () => posts("/api/printers/jobs/delete"), [{ id: "j2" }]);
      assert.equal(posts("/api/spaces").length, 1, "spaces asked again although known");
    });
  });

  it("jobs: colours follow the state, the empty list says so", T, async () => {
    reset();
    await withSettings("jobs", async (page) => {
      await waitText(page, "Brief.pdf");
      const tones = () => page.$$eval("#panel .badge", (els) => els.map((e) => [e.textContent, e.className, e.title]));
      await eventually("the jobs' badges", tones, [
        ["Abgelegt", "badge ok", "Abgelegt. in Buchhaltung 2026"],
        ["Wartet", "badge neutral", "Wartet"],
        ["Fehlgeschlagen", "badge failed", "Fehlgeschlagen. die Anmeldung beim Hub fehlt"],
      ]);
    });
    reset({ ...richSnapshot(), printJobs: [] });
    await withSettings("jobs", async (page) => {
      await waitText(page, "Noch kein Auftrag.");
    });
  });

  it("tunnel start keeps the selection by port; quiet stop; focus and typing survive polling", T, async () => {
    reset();
    world.routes["/api/tunnel/start"] = ({ body }) => {
      world.picture = structuredClone(world.picture);
      world.picture.tunnels.push({ ...body, id: "t3", listen: "", running: true, state: "ok", label: "Status in Ordnung", detail: "", url: "", log: "läuft" });
      return { body: world.picture };
    };
    world.routes["/api/tunnel/stop"] = () => ({ status: 400, body: { error: "nicht gestoppt" } });
    await withSettings("tunnel", async (page) => {
      await page.click('[data-k="tunnel:t1"]');
      const refused = page.waitForResponse((r) => r.url().endsWith("/api/tunnel/stop"));
      await page.click("button:text-is('Stoppen')");
      await eventually("the stop", () => posts("/api/tunnel/stop"), [{ id: "t1" }]);
      await refused;
      // Nothing is to happen: a pause gives a wrong message the time to show.
      await page.waitForTimeout(100);
      assert.equal(await errorText(page), "", "a failed stop shows no message");

      await page.click("text=Weiterer Tunnel");
      await page.selectOption("#tunnel-mode", "expose");
      await page.fill("#tunnel-port", "3000");
      await page.click("#tunnel-name");
      await page.keyboard.type("Vorschau");
      await page.keyboard.press("ArrowLeft");
      const polls = gets("/api/state");
      await markPanel(page);
      await page.clock.runFor(2_100);
      await eventually("a poll", () => gets("/api/state") > polls, true);
      // The polled picture is drawn; focus and drafts are to survive that render.
      await redrawn(page);
      const focus = await page.evaluate(() => [document.activeElement.id, document.activeElement.value, document.activeElement.selectionStart]);
      assert.deepEqual(focus, ["tunnel-name", "Vorschau", 7]);
      assert.equal(await page.inputValue("#tunnel-port"), "3000", "an unfocused draft was overwritten");

      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector('[data-k="tunnel:t3"]')?.getAttribute("aria-pressed") === "true");
      assert.deepEqual(posts("/api/tunnel/start"), [{ id: "", name: "Vorschau", mode: "expose", public: false, port: "3000", tunnelId: "" }]);
      await eventually("the new tunnel's log", () => page.textContent(".log"), "läuft");
      await eventually("the start button to go", () => page.isVisible("button:text-is('Tunnel starten')"), false);

      // A focused button keeps the focus when the picture is replaced.
      await page.focus('[data-k="tunnel:t2"]');
      await markPanel(page);
      await page.clock.runFor(2_100);
      await redrawn(page);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.k), "tunnel:t2");
    }, { clock: true });
  });

  it("keyboard: arrows walk the navigation, Enter opens, Tab reaches the panel; close asks the server", T, async () => {
    reset();
    world.routes["/api/close"] = () => ({ status: 500, body: { error: "egal" } });
    await withSettings("general", async (page) => {
      // `key` is "id" or a data attribute of the focused element.
      const focused = (what, key, want) => eventually(`the focus after ${what}`, () => page.evaluate(
        (name) => (name === "id" ? document.activeElement.id : document.activeElement.dataset[name]), key), want);
      await page.focus("#search");
      await page.keyboard.press("Tab");
      await focused("Tab", "section", "general");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      await focused("two ArrowDown", "section", "extension");
      await page.keyboard.press("End");
      await focused("End", "section", "shortcuts");
      await page.keyboard.press("ArrowUp");
      await page.keyboard.press("Enter");
      await waitText(page, "Test-Benachrichtigung senden");
      // Not lost by the render.
      await focused("Enter", "section", "notify");
      // From the last navigation item Tab goes to the close button and on into the panel.
      await page.focus('.nav-item[data-section="shortcuts"]');
      await page.keyboard.press("Tab");
      await focused("Tab after the navigation", "id", "close");
      await page.keyboard.press("Tab");
      await focused("Tab into the panel", "k", "notify-toggle");
      const refused = page.waitForResponse((r) => r.url().endsWith("/api/close"));
      await page.click('[aria-label="Schließen"]');
      await eventually("the close request", () => posts("/api/close"), [{}]);
      await refused;
      // Nothing is to happen: a pause gives a wrong message the time to show.
      await page.waitForTimeout(100);
      assert.equal(await errorText(page), "");
    });
  });
});

describe("settings outside texts", () => {
  it("markup in every outside text is shown as text", T, async () => {
    const evil = (s) => `${s}<img src=x onerror="window.__pwned=1"><b class="evil">fett</b>`;
    const picture = richSnapshot(evil);
    reset(picture);
    world.instances = { endpoint: evil("https://a.example"), instances: [evil("https://a.example"), "https://b.example/<script>window.__pwned=2</script>"], sidebar: false };
    await withSettings("overview", async (page) => {
      const places = {
        postgres: evil("Buchhaltung"),
        tunnel: evil("Entwicklung"),
        jobs: evil("Rechnung 2026-0042.pdf"),
        printer: evil("Rechnungen"),
        folders: evil("/home/anna/Scans"),
        menu: evil("Neues Dokument"),
        instances: "https://b.example/<script>window.__pwned=2</script>",
      };
      for (const [section, text] of Object.entries(places)) {
        await page.click(`.nav-item[data-section="${section}"]`);
        await waitText(page, text);
      }
      await page.click('.nav-item[data-section="tunnel"]');
      await page.click('[data-k="tunnel:t1"]');
      await eventually("the tunnel's log", async () => assert.match(await page.textContent(".log"), /<b class="evil">/));
      await page.click('.nav-item[data-section="printer"]');
      await eventually("the spaces", () => page.$$eval("#printer-space option", (o) => o.map((e) => e.textContent)), [evil("Buchhaltung 2026"), "Verträge"]);
      const found = await page.evaluate(() => ({
        pwned: window.__pwned ?? null,
        injected: document.querySelectorAll(".evil, img[src='x'], #panel script").length,
      }));
      assert.deepEqual(found, { pwned: null, injected: 0 });
    });
  });
});

describe("settings against kolm-desktop --headless", { skip: !process.env.KOLM_DESKTOP && "KOLM_DESKTOP not set" }, () => {
  let app;
  before(async () => {
    app = await startHeadless(["--endpoint", "https://a.kolm.example"]);
  });
  after(async () => {
    await app?.close();
  });

  it("recording Ctrl+Shift+J sends key j with the flags and shows the new label", T, async () => {
    await withSettings("shortcuts", async (page) => {
      await page.click("text=Kurzbefehl aufnehmen");
      await eventually("the recorder", () => page.isVisible("text=Tastenkombination drücken"), true);
      await page.keyboard.down("Control");
      await page.keyboard.down("Shift");
      await page.keyboard.press("KeyJ");
      await page.keyboard.up("Shift");
      await page.keyboard.up("Control");
      await page.waitForFunction(() => !document.getElementById("panel").innerText.includes("Tastenkombination drücken"));
      // The recorder closes as the key is sent, before the program has stored it.
      const state = await eventually("the stored shortcut", async () => {
        const now = await app.api("/api/state");
        assert.deepEqual(
          { key: now.shortcut.key, cmd: now.shortcut.cmd, shift: now.shortcut.shift, alt: now.shortcut.alt, ctrl: now.shortcut.ctrl },
          { key: "j", cmd: false, shift: true, alt: false, ctrl: true },
        );
        return now;
      });
      await page.waitForFunction((label) => document.querySelector("#panel kbd").textContent === label, state.shortcut.label);
      // Without a window the shell grabs no global keys and says so.
      assert.deepEqual(state.shell.hotkeys, { state: "off", message: "", keys: [], via: "" });
      await eventually("the hotkey badges", () => page.$$eval('#panel [data-k^="hotkey:"] .badge', (els) => els.map((e) => e.textContent)), ["Nicht eingerichtet", "Nicht eingerichtet"]);
    }, { base: app.base, token: app.token });
  });

  it("settings toggles round-trip; a failing action shows its message and keeps the picture", T, async () => {
    await withSettings("notify", async (page) => {
      const notify = (await app.api("/api/state")).notify;
      await page.click(`text=${notify ? "Benachrichtigungen ausschalten" : "Benachrichtigungen einschalten"}`);
      await page.waitForFunction((on) => document.getElementById("panel").innerText.includes(on ? "Benachrichtigungen einschalten" : "Benachrichtigungen ausschalten"), notify);
      await eventually("the stored notify", async () => (await app.api("/api/state")).notify, !notify);

      await page.click('.nav-item[data-section="menu"]');
      await page.click("text=Eigene Menüs ausschalten");
      await waitText(page, "Eigene Menüs erlauben");
      await eventually("the stored menus", async () => (await app.api("/api/state")).webMenus, false);

      await page.click('.nav-item[data-section="tunnel"]');
      await page.fill("#tunnel-port", "8080");
      const before = await panelText(page);
      await page.click("text=Tunnel starten");
      // The route read the page's body; it is the missing sign-in that stops the start.
      await errorIs(page, "Bitte zuerst in KOLM AI anmelden.");
      assert.equal(await panelText(page), before);
      assert.equal(await page.inputValue("#tunnel-port"), "8080");

      await page.click('.nav-item[data-section="sandbox"]');
      await page.fill("#sandbox-workspace", "/tmp");
      await page.selectOption("#sandbox-mode", "python-safe");
      const sandboxBefore = await panelText(page);
      await page.click("text=Sandbox starten");
      await errorIs(page, "Bitte zuerst in KOLM AI anmelden.");
      assert.equal(await panelText(page), sandboxBefore);
      assert.equal(await page.inputValue("#sandbox-workspace"), "/tmp");

      // A failed test notification shows its message and reads the state again.
      await page.click('.nav-item[data-section="notify"]');
      const reads = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/api/state")) reads.push(r.method());
      });
      await page.click("text=Test-Benachrichtigung senden");
      await errorIs(page, "Das Hauptfenster ist noch nicht bereit.");
      await eventually("a state read", () => reads.length > 0, true);
      assert.deepEqual(reads, ["GET"]);
    }, { base: app.base, token: app.token });
  });

  it("instances add, switch and remove re-read the list, also after a failure", T, async () => {
    await withSettings("instances", async (page, view) => {
      const reads = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/api/instances") && r.method() === "GET") reads.push(r.url());
      });
      await waitText(page, "https://a.kolm.example");
      // The page's own first read may be seen after the listener came in; count from here.
      reads.length = 0;
      await page.fill("#instance-url", "https://b.kolm.example");
      await page.click("text=Hinzufügen");
      await waitText(page, "https://b.kolm.example");
      await eventually("the emptied field", () => page.inputValue("#instance-url"), "");
      assert.equal(reads.length, 1);

      await page.fill("#instance-url", "ftp://kaputt");
      await page.click("text=Hinzufügen");
      await page.waitForFunction(() => document.getElementById("error").textContent !== "");
      // The list is read again after the message is shown.
      await eventually("the reads of the list after the failure", () => reads.length, 2);
      assert.equal(await page.inputValue("#instance-url"), "ftp://kaputt");

      await page.click('[aria-label="https://b.kolm.example öffnen"]');
      await page.waitForFunction(() => document.querySelector('[data-k="instance-active:https://b.kolm.example"]') !== null);
      await page.click('[aria-label="https://a.kolm.example entfernen"]');
      await page.waitForFunction(() => !document.getElementById("panel").innerText.includes("https://a.kolm.example"));
      const list = await app.api("/api/instances");
      assert.equal(list.endpoint, "https://b.kolm.example");
      assert.equal(await errorText(page), "");

      await page.check("#instances-sidebar");
      await eventually("the stored sidebar", async () => (await app.api("/api/instances")).sidebar, true);
      await page.waitForFunction(() => document.getElementById("instances-sidebar").checked);
      assert.deepEqual(view.outside.filter((u) => !u.endsWith("/favicon.ico")), []);
    }, { base: app.base, token: app.token });
  });
});

// The sections whose routes reach databases, the print system, folders, the hub and the
// browser installer, each against the real program.
const pgEnv = process.env.KOLM_TEST_PG_PORT
  ? {
      host: process.env.KOLM_TEST_PG_HOST ?? "127.0.0.1",
      port: process.env.KOLM_TEST_PG_PORT,
      user: process.env.KOLM_TEST_PG_USER ?? "",
      password: process.env.KOLM_TEST_PG_PASSWORD ?? "",
      database: process.env.KOLM_TEST_PG_DATABASE ?? "",
    }
  : null;

const visible = (page, selector) => page.waitForSelector(selector, { state: "visible", timeout: 45_000 });

describe("settings services against kolm-desktop --headless", { skip: !process.env.KOLM_DESKTOP && "KOLM_DESKTOP not set" }, () => {
  let app;
  before(async () => {
    app = await startHeadless(["--endpoint", "https://a.kolm.example"]);
  });
  after(async () => {
    await app?.close();
  });
  const real = { base: () => app.base, token: () => app.token };
  const onApp = (section, body) => withSettings(section, body, { base: real.base(), token: real.token() });

  it("a PostgreSQL profile named Produktion connects and is selected; its saved password is kept when sent empty", {
    timeout: 90_000,
    skip: !pgEnv && !process.env.KOLM_TEST_DB_REQUIRED && "no PostgreSQL (KOLM_TEST_PG_*)",
  }, async () => {
    assert.ok(pgEnv, "KOLM_TEST_PG_* is not set although the database servers are required");
    await onApp("postgres", async (page) => {
      const sent = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/api/databases/connect")) sent.push(JSON.parse(r.postData()));
      });
      await waitText(page, "Noch keine Verbindung.");
      await page.fill("#postgres-name", "Produktion");
      await page.fill("#postgres-host", pgEnv.host);
      await page.fill("#postgres-port", pgEnv.port);
      await page.fill("#postgres-user", pgEnv.user);
      await page.fill("#postgres-password", pgEnv.password);
      await page.fill("#postgres-database", pgEnv.database);
      await page.fill("#postgres-sslMode", "disable");
      await page.click("button:text-is('Verbinden')");
      await visible(page, "button:text-is('Trennen')");

      const profiles = Object.values((await app.api("/api/state")).profiles);
      assert.equal(profiles.length, 1);
      const [saved] = profiles;
      assert.deepEqual([saved.name, saved.engine, saved.state, saved.hasPassword], ["Produktion", "postgres", "ok", true]);
      assert.match(saved.detail, /PostgreSQL/);
      await eventually("the connected profile on the page", async () => {
        assert.equal(await page.getAttribute(`[data-k="profile:${saved.id}"]`, "aria-pressed"), "true");
        assert.match(await page.textContent(`[data-k="profile:${saved.id}"]`), /Produktion/);
        assert.equal(await page.inputValue("#postgres-password"), "");
        assert.equal(await page.getAttribute("#postgres-password", "placeholder"), "gespeichert");
        assert.equal(await page.isVisible("button:text-is('Verbinden')"), false);
      });

      // Disconnected and connected again with the field left empty: the saved password still works.
      await page.click("button:text-is('Trennen')");
      await visible(page, "button:text-is('Verbinden')");
      assert.equal((await app.api("/api/state")).profiles[saved.id].state, "idle");
      assert.equal(await page.inputValue("#postgres-password"), "");
      await page.click("button:text-is('Verbinden')");
      await visible(page, "button:text-is('Trennen')");
      assert.equal(sent.length, 2);
      assert.deepEqual([sent[1].id, sent[1].name, sent[1].password], [saved.id, "Produktion", ""]);
      const again = (await app.api("/api/state")).profiles[saved.id];
      assert.deepEqual([again.state, again.hasPassword], ["ok", true]);
      assert.equal(await errorText(page), "");

      // A failing connect shows the server's message and leaves the picture and the form alone.
      await page.click("button:text-is('Trennen')");
      await visible(page, "button:text-is('Verbinden')");
      const port = await closedPort();
      await page.fill("#postgres-port", port);
      const before = await panelText(page);
      await page.click("button:text-is('Verbinden')");
      await page.waitForFunction(() => (document.getElementById("error").textContent || document.querySelector("#panel .action-error")?.textContent || "") !== "", null, { timeout: 45_000 });
      assert.match(await errorText(page), /Verbindung/);
      assert.ok(!(await errorText(page)).includes(pgEnv.password || "\u0000"), "the message quotes the password");
      assert.equal(await panelText(page), before);
      assert.equal(await page.inputValue("#postgres-port"), port);
      assert.equal(await page.getAttribute(`[data-k="profile:${saved.id}"]`, "aria-pressed"), "true");
    });
  });

  it("spaces without a hub sign-in: the message shows and the space list stays empty", T, async () => {
    await onApp("printer", async (page) => {
      await page.waitForFunction(() => document.getElementById("error").textContent !== "", null, { timeout: 45_000 });
      assert.equal(await errorText(page), "Bitte zuerst in KOLM AI anmelden.");
      assert.equal(await page.locator("#printer-space option").count(), 0);
      assert.equal((await app.api("/api/state")).spaces, null);
    });
  });

  it("extension: showing the folder before an install fails with its message; install and remove answer for real", { timeout: 120_000 }, async () => {
    await onApp("extension", async (page) => {
      await waitText(page, "https://a.kolm.example");
      await waitText(page, "Nicht installiert");
      const before = await panelText(page);
      await page.click("text=Ordner zeigen");
      await errorIs(page, "Die Extension ist noch nicht installiert.");
      assert.equal(await panelText(page), before);

      await page.click("text=In Chrome installieren");
      await page.waitForFunction(() => !document.getElementById("panel").innerText.includes("Nicht installiert") ||
        !["", "Die Extension ist noch nicht installiert."].includes(document.getElementById("error").textContent), null, { timeout: 90_000 });
      assert.equal(await errorText(page), "");
      const ext = (await app.api("/api/state")).extension;
      assert.deepEqual([ext.state, ext.label, ext.browsers], ["ok", "In Chrome", ["Chromium"]]);
      assert.equal(await page.getAttribute("#panel .badge", "title"), `${ext.label}. ${ext.detail}`);

      await page.click("text=Entfernen");
      await waitText(page, "Bereit");
      assert.equal((await app.api("/api/state")).extension.browsers, null);
      assert.equal(await errorText(page), "");
    });
  });
});

describe("settings hub, print and folder sections against kolm-desktop --headless", { skip: (!process.env.KOLM_DESKTOP || !process.env.KOLM_TEST_HUB) && "KOLM_DESKTOP or KOLM_TEST_HUB not set" }, () => {
  let app;
  let hub;
  let cups = null;
  let jarDir;
  before(async () => {
    hub = await startTestHub("sid=page");
    if (cupsAvailable()) cups = await startCupsd();
    jarDir = mkdtempSync(path.join(os.tmpdir(), "kolm-jar-"));
    const jar = hub.writeJar(path.join(jarDir, "cookies.txt"));
    app = await startHeadless(["--endpoint", hub.url, "--cookie-jar", jar], { env: cups ? { CUPS_SERVER: cups.socket } : {} });
  });
  after(async () => {
    await app?.close();
    await cups?.close();
    hub?.close();
    if (jarDir) rmSync(jarDir, { recursive: true, force: true });
  });
  const onApp = (section, body) => withSettings(section, body, { base: app.base, token: app.token });
  const spaceNames = (page, id) => page.$$eval(`#${id} option`, (os) => os.map((o) => o.textContent).join("|"));

  it("a printer added on the page files a printed document; the job is dismissed", { timeout: 120_000, skip: !cupsAvailable() && "no cupsd" }, async () => {
    await onApp("printer", async (page) => {
      // The page asks for the spaces once; they come from the hub.
      await page.waitForFunction(() => document.querySelectorAll("#printer-space option").length === 2, null, { timeout: 45_000 });
      assert.equal(await spaceNames(page, "printer-space"), "Ablage A|B");

      const before = await panelText(page);
      await page.click("text=Drucker hinzufügen");
      await errorIs(page, "Name und Space werden gebraucht.");
      assert.equal(await panelText(page), before);

      await page.fill("#printer-name", "Post");
      await page.selectOption("#printer-space", "space-b");
      await page.click("text=Drucker hinzufügen");
      await waitText(page, "Post · B");
      assert.equal(await page.inputValue("#printer-name"), "");
      assert.equal(await errorText(page), "");
      const [printer] = (await app.api("/api/state")).printers;
      assert.deepEqual([printer.name, printer.spaceId, printer.spaceName, printer.state], ["Post", "space-b", "B", "ok"]);

      const dir = mkdtempSync(path.join(os.tmpdir(), "kolm-print-"));
      writeFileSync(path.join(dir, "notiz.txt"), "Hallo Ablage\n");
      await cups.lp(["-d", printer.queue, path.join(dir, "notiz.txt")]);
      rmSync(dir, { recursive: true, force: true });

      // The jobs section polls until the job is filed in the hub.
      await page.click('.nav-item[data-section="jobs"]');
      await page.waitForFunction(() => document.getElementById("panel").innerText.includes("notiz.txt.pdf · Post") &&
        document.getElementById("panel").innerText.includes("In der Ablage"), null, { timeout: 60_000 });
      const job = (await app.api("/api/state")).printJobs.find((j) => j.name === "notiz.txt.pdf");
      assert.deepEqual([job.state, job.detail], ["filed", "B"]);
      assert.equal(await page.getAttribute(`[data-k="job:${job.id}"] .badge`, "class"), "badge ok");
      await page.click('[aria-label="Auftrag notiz.txt.pdf entfernen"]');
      await waitText(page, "Noch kein Auftrag.");
      assert.deepEqual((await app.api("/api/state")).printJobs.filter((j) => j.id === job.id), []);
    });
  });

  it("a folder is watched, filed into its space, paused, resumed and removed; a bad path keeps the picture", { timeout: 90_000 }, async () => {
    const dir = mkdtempSync(path.join(os.tmpdir(), "kolm-watch-"));
    try {
      await onApp("folders", async (page) => {
        await page.waitForFunction(() => document.querySelectorAll("#folder-space option").length === 2, null, { timeout: 45_000 });
        assert.equal(await spaceNames(page, "folder-space"), "Ablage A|B");

        await page.fill("#folder-path", path.join(dir, "fehlt"));
        const before = await panelText(page);
        await page.click("text=Ordner überwachen");
        await errorIs(page, "Der Ordner ist nicht erreichbar.");
        assert.equal(await panelText(page), before);
        assert.equal(await page.inputValue("#folder-path"), path.join(dir, "fehlt"));

        await page.fill("#folder-path", dir);
        await page.selectOption("#folder-space", "space-a");
        await page.click("text=Ordner überwachen");
        await waitText(page, `${dir} · Ablage A`);
        assert.equal(await page.inputValue("#folder-path"), "");
        assert.equal(await errorText(page), "");
        const [folder] = (await app.api("/api/state")).folders;
        assert.deepEqual([folder.path, folder.spaceId, folder.enabled], [dir, "space-a", true]);

        // A new file goes to the hub and leaves the folder.
        writeFileSync(path.join(dir, "brief.txt"), "Sehr geehrte Damen und Herren\n");
        await eventually("the watched file to be filed", () => existsSync(path.join(dir, "brief.txt")), false);
        const filed = await (await fetch(`${hub.url}/test/uploads`)).json();
        assert.deepEqual(filed.filter(u => u.filename === "brief.txt"),
          [{ spaceId: "space-a", filename: "brief.txt", content: "Sehr geehrte Damen und Herren\n" }]);

        await page.click(`[data-k="folder-toggle:${folder.id}"]`);
        await page.waitForFunction((k) => document.querySelector(`[data-k="${k}"]`)?.textContent === "Überwachen", `folder-toggle:${folder.id}`);
        assert.equal((await app.api("/api/state")).folders[0].enabled, false);
        await page.click(`[data-k="folder-toggle:${folder.id}"]`);
        await page.waitForFunction((k) => document.querySelector(`[data-k="${k}"]`)?.textContent === "Pausieren", `folder-toggle:${folder.id}`);
        assert.equal((await app.api("/api/state")).folders[0].enabled, true);

        await page.click(`[aria-label="Ordner ${dir} entfernen"]`);
        await waitText(page, "Noch kein Ordner.");
        assert.deepEqual((await app.api("/api/state")).folders, []);
        assert.equal(await errorText(page), "");
      });
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("the settings file notice against kolm-desktop --headless", { skip: !process.env.KOLM_DESKTOP && "KOLM_DESKTOP not set" }, () => {
  it("an unreadable connections.json is named with its reason and place on every section until closed", T, async () => {
    const config = mkdtempSync(path.join(os.tmpdir(), "kolm-config-"));
    mkdirSync(path.join(config, "Kolm"), { mode: 0o700 });
    writeFileSync(path.join(config, "Kolm", "connections.json"), '{\n  "webMenusOff": "ja"\n}\n');
    const app = await startHeadless([], { env: { XDG_CONFIG_HOME: config } });
    try {
      const { keptAside } = (await app.api("/api/state")).settingsFile;
      assert.match(keptAside, /\/Kolm\/connections\.json\.unreadable-/);
      await withSettings("general", async (page) => {
        await waitText(page, "connections.json war unlesbar und wurde beiseitegelegt");
        await waitText(page, "webMenusOff ist kein Wahrheitswert (Zeile 2)");
        await waitText(page, keptAside);
        for (const colorScheme of SCHEMES) {
          await page.emulateMedia({ colorScheme });
          await assertAccessible(page, `the settings file notice (${colorScheme})`);
        }
        await page.click('.nav-item[data-section="folders"]');
        await waitText(page, "connections.json war unlesbar und wurde beiseitegelegt");
        await page.click("text=Hinweis schließen");
        await page.waitForFunction(() => !document.querySelector('[data-k="settings-file"]'));
        assert.equal((await app.api("/api/state")).settingsFile, undefined);
        await page.reload();
        await waitText(page, "Ordner überwachen");
        assert.equal(await page.$('[data-k="settings-file"]'), null, "stays closed");
      }, { base: app.base, token: app.token });
    } finally {
      await app.close();
      rmSync(config, { recursive: true, force: true });
    }
  });
});
