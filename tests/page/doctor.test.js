// The machine's checklist on the settings overview in Debian's chromium: drawn from a scripted
// answer (each kind of item, the summary, checking again), and from a real kolm-desktop --headless
// with the test hub's session.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { SCHEMES, assertAccessible, eventually, launchBrowser, openPage, startHeadless, startServer } from "./harness.js";
import { startTestHub } from "./services.js";

const T = { timeout: 60_000 };
const TOKEN = "0123456789abcdef0123456789abcdef";

const item = (id, label, ok, needed, detail, fix) => ({ id, label, ok, needed, detail, ...(fix ? { fix } : {}) });
const answers = [
  {
    ok: false,
    items: [
      item("cli", "KOLM-CLI (kolm)", true, true, "/usr/bin/kolm"),
      item("session", "Anmeldung bei der Instanz", false, true, "Bitte zuerst in KOLM AI anmelden.",
        "im Fenster bei der Instanz anmelden"),
      item("bubblewrap", "bubblewrap (bwrap)", false, false, "bwrap ist nicht im PATH (für die Sandbox)",
        "sudo apt install bubblewrap"),
    ],
  },
  { ok: true, items: [item("cli", "KOLM-CLI (kolm)", true, true, "/usr/bin/kolm")] },
];

const rows = (page) => page.$$eval(".doctor-item", (els) => els.map((e) => ({
  k: e.dataset.k,
  kind: e.className.replace("doctor-item", "").trim(),
  mark: e.querySelector(".doctor-mark").textContent,
  text: e.querySelector(".doctor-text").innerText.replace(/\s+/g, " ").trim(),
})));

describe("the machine's checklist", () => {
  let server;
  let browser;
  let asked = 0;
  before(async () => {
    server = await startServer({
      api: (request) => {
        if (request.token !== TOKEN) return { status: 401, body: { error: "das Token fehlt oder ist falsch" } };
        if (request.path === "/api/state") return { body: { endpoint: "https://app.kolm.example", profiles: {} } };
        if (request.path === "/api/doctor" && request.method === "GET") return { body: answers[Math.min(asked++, 1)] };
        return { status: 404, body: { error: "unbekannt" } };
      },
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it("shows each item with its fix, names what is needed, and checks again", T, async () => {
    for (const colorScheme of SCHEMES) {
      asked = 0;
      const view = await openPage(browser, server.base, `settings.html?token=${TOKEN}&section=overview`,
        { viewport: { width: 1040, height: 720 }, colorScheme });
      const { page } = view;
      await eventually("the checklist", () => rows(page), [
        { k: "doctor:cli", kind: "ok", mark: "✓", text: "KOLM-CLI (kolm) /usr/bin/kolm" },
        { k: "doctor:session", kind: "missing", mark: "✗",
          text: "Anmeldung bei der Instanz Bitte zuerst in KOLM AI anmelden. im Fenster bei der Instanz anmelden" },
        { k: "doctor:bubblewrap", kind: "optional", mark: "✗",
          text: "bubblewrap (bwrap) bwrap ist nicht im PATH (für die Sandbox) sudo apt install bubblewrap" },
      ]);
      assert.equal(await page.textContent(".doctor-summary"),
        "Es fehlt, was KOLM AI Desktop braucht: Anmeldung bei der Instanz.");
      await assertAccessible(page, `the checklist (${colorScheme})`);
      await page.click("[data-k='doctor-check']");
      await eventually("the checklist checked again", () => page.textContent(".doctor-summary"), "Alles Nötige ist da.");
      assert.equal((await rows(page)).length, 1);
      assert.equal(asked, 2, "one check when shown, one on the button");
      assert.deepEqual(view.errors, []);
      await view.close();
    }
  });
});

describe("the checklist of a running agent", () => {
  let hub;
  let app;
  let browser;
  let dir;
  before(async () => {
    hub = await startTestHub("sid=doctor");
    dir = mkdtempSync(path.join(os.tmpdir(), "kolm-doctor-"));
    const jar = hub.writeJar(path.join(dir, "cookies.txt"));
    app = await startHeadless(["--endpoint", hub.url, "--cookie-jar", jar]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    hub?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it("finds the tool beside the program and the instance's session valid", T, async () => {
    const view = await openPage(browser, app.base, `settings.html?token=${app.token}&section=overview`,
      { viewport: { width: 1040, height: 720 } });
    const { page } = view;
    const shown = await eventually("the agent's checklist", async () => {
      const all = await rows(page);
      assert.ok(all.length >= 10, `items: ${all.length}`);
      return Object.fromEntries(all.map((r) => [r.k, r]));
    });
    assert.equal(shown["doctor:cli"].mark, "✓");
    assert.match(shown["doctor:cli"].text, new RegExp(`${path.dirname(process.env.KOLM_DESKTOP)}/kolm`));
    assert.equal(shown["doctor:instance"].text, `Verbundene Instanz ${hub.url}`);
    assert.equal(shown["doctor:session"].text, "Anmeldung bei der Instanz gültig");
    assert.equal(shown["doctor:hotkeys"].mark, "✗", "no window, no hotkeys");
    assert.deepEqual(view.errors, []);
    await view.close();
  });
});
