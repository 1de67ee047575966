// The pictures of docs/getting-started.md, taken from a real kolm-desktop --headless against the
// test hub: the first start, a SQLite database at "MCP aktiv", the printer, folder, extension and
// general sections, and the composer. Writes docs/screenshots/guide-*.png (KOLM_GUIDE_SHOTS
// elsewhere).
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { eventually, launchBrowser, openPage, startHeadless } from "./harness.js";
import { startTestHub } from "./services.js";

const T = { timeout: 120_000 };
const SHOTS = process.env.KOLM_GUIDE_SHOTS ?? fileURLToPath(new URL("../../docs/screenshots/", import.meta.url));

describe("the getting-started guide's pictures", () => {
  let hub;
  let app;
  let browser;
  let dir;
  before(async () => {
    hub = await startTestHub("sid=guide", ["--mcp", "--composer"]);
    dir = mkdtempSync(path.join(os.tmpdir(), "kolm-guide-"));
    const jar = hub.writeJar(path.join(dir, "cookies.txt"));
    app = await startHeadless(["--endpoint", hub.url, "--cookie-jar", jar]);
    browser = await launchBrowser();
    mkdirSync(SHOTS, { recursive: true });
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    hub?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  const settled = (page) => page.waitForFunction(() => document.getAnimations()
    .every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity));
  async function shoot(section, name, prepare) {
    const view = await openPage(browser, app.base, `settings.html?token=${app.token}&section=${section}`,
      { viewport: { width: 1040, height: 720 } });
    try {
      await view.page.waitForFunction(() => document.getElementById("title").textContent !== "");
      await prepare?.(view.page);
      await settled(view.page);
      await view.page.screenshot({ path: path.join(SHOTS, `guide-${name}.png`), fullPage: true });
      assert.deepEqual(view.errors, []);
    } finally {
      await view.close();
    }
  }

  it("takes each section as a new user sees it", T, async () => {
    await shoot("overview", "overview", (page) =>
      eventually("the checklist", () => page.locator(".doctor-item").count().then((n) => assert.ok(n >= 10))));
    await shoot("sqlite", "sqlite", async (page) => {
      await page.fill("#sqlite-path", path.join(dir, "kunden.db"));
      await page.fill("#sqlite-name", "Kunden");
      await page.click("button:text-is('Verbinden')");
      // The badge's tooltip carries the detail.
      await eventually("the profile at MCP aktiv", async () =>
        assert.match(await page.locator("[data-k^='profile:'] .badge").first().getAttribute("title"), / · MCP aktiv$/));
    });
    for (const [section, name] of [["printer", "printer"], ["folders", "folders"], ["extension", "extension"],
      ["general", "general"]]) await shoot(section, name);

    const view = await openPage(browser, app.base, `composer.html?token=${app.token}`, { viewport: { width: 640, height: 520 } });
    try {
      await view.page.waitForLoadState("networkidle");
      await settled(view.page);
      await view.page.screenshot({ path: path.join(SHOTS, "guide-composer.png") });
    } finally {
      await view.close();
    }
  });
});
