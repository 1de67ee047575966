// Figures of the settings page, run by hand: node settings_figures.js [seconds of polling]
// Prints the script and style sizes, the time from navigation to the first full render of a
// snapshot with 50 profiles, 20 tunnels and 40 jobs, and the page's CPU time while it polls.
import { readdirSync, statSync } from "node:fs";
import path from "node:path";
import { launchBrowser, openPage, pagesRoot, startServer } from "./harness.js";

const TOKEN = "feedfacefeedfacefeedfacefeedface";
const seconds = Number(process.argv[2] ?? 60);

const profiles = {};
const engines = ["postgres", "mysql", "sqlite", "mssql", "redis", "supabase", "mariadb"];
for (let i = 0; i < 50; i++) {
  const id = `p${String(i).padStart(15, "0")}`;
  profiles[id] = { id, name: `Profil ${i}`, engine: engines[i % engines.length], host: "db", port: "5432", hasPassword: true, connected: i % 2 === 0, state: i % 2 ? "idle" : "ok", label: i % 2 ? "Nicht verbunden" : "Status in Ordnung", detail: "" };
}
const tunnels = Array.from({ length: 20 }, (_, i) => ({
  id: `t${i}`, name: `Tunnel ${i}`, mode: i % 3 ? "expose" : "connect", public: i % 2 === 0, port: String(8000 + i),
  running: i % 2 === 0, state: i % 2 ? "idle" : "ok", label: i % 2 ? "Nicht gestartet" : "Status in Ordnung", detail: "",
  url: `https://t${i}.kolm.example`, log: "verbunden\n".repeat(50),
}));
const printJobs = Array.from({ length: 40 }, (_, i) => ({
  id: `j${i}`, printerId: "p", printerName: "Ablage", queue: "q", name: `Dokument ${i}.pdf`, state: ["filed", "queued", "failed"][i % 3], label: "Abgelegt", detail: "", at: "2026-12-20T10:00:00Z",
}));
const picture = {
  endpoint: "https://app.kolm.example", profiles, tunnels, printJobs, printers: [], folders: [], spaces: [],
  sandbox: { mode: "full", state: "idle", label: "Nicht gestartet" }, launchAtLogin: true, notify: true, webMenus: true,
  shell: {}, extension: {}, shortcut: { label: "Umschalt+Strg+J" },
};
let stateReads = 0;
const server = await startServer({
  api: (r) => {
    if (r.path === "/api/state") stateReads++;
    return { body: picture };
  },
});
const browser = await launchBrowser();
try {
  // The script is the page module and the modules it imports from assets/settings.
  const modules = readdirSync(path.join(pagesRoot, "assets/settings")).sort().map((f) => `assets/settings/${f}`);
  let scriptBytes = 0;
  for (const file of ["assets/settings.js", ...modules, "assets/settings.css", "settings.html"]) {
    const size = statSync(path.join(pagesRoot, file)).size;
    if (file.endsWith(".js")) scriptBytes += size;
    console.log(`${file}: ${size} bytes`);
  }
  console.log(`script in all: ${scriptBytes} bytes`);
  const times = [];
  for (let run = 0; run < 10; run++) {
    // Navigation start to the moment the full picture is in the document, taken by an observer
    // that runs before the page's own script (the polling of a wait would add its own delay).
    const { page, close } = await openPage(browser, server.base, `settings.html?token=${TOKEN}&section=tunnel`, {
      viewport: { width: 1040, height: 720 },
      beforeLoad: (p) => p.addInitScript(() => {
        new MutationObserver((_, observer) => {
          if (document.querySelectorAll(".pick-row").length === 20) {
            window.__fullAt = performance.now();
            observer.disconnect();
          }
        }).observe(document, { childList: true, subtree: true });
      }),
    });
    await page.waitForFunction(() => window.__fullAt !== undefined);
    times.push(await page.evaluate(() => window.__fullAt));
    await close();
  }
  times.sort((a, b) => a - b);
  console.log(`first full render (tunnel, 50 profiles, 20 tunnels, 40 jobs): median ${times[5].toFixed(1)} ms, min ${times[0].toFixed(1)} ms, max ${times[9].toFixed(1)} ms`);

  const { page, context, close } = await openPage(browser, server.base, `settings.html?token=${TOKEN}&section=tunnel`, { viewport: { width: 1040, height: 720 } });
  await page.waitForFunction(() => document.querySelectorAll(".pick-row").length === 20);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const before = await metric();
  const reads = stateReads;
  await page.waitForTimeout(seconds * 1000);
  const afterM = await metric();
  const task = afterM.TaskDuration - before.TaskDuration;
  const script = afterM.ScriptDuration - before.ScriptDuration;
  const layout = afterM.LayoutDuration - before.LayoutDuration + afterM.RecalcStyleDuration - before.RecalcStyleDuration;
  console.log(`polling ${seconds} s on tunnel: ${stateReads - reads} state reads, main-thread busy ${(task * 1000).toFixed(0)} ms (${((task / seconds) * 100).toFixed(2)} % of one core), script ${(script * 1000).toFixed(0)} ms, style+layout ${(layout * 1000).toFixed(0)} ms`);
  await close();
} finally {
  await browser.close();
  await server.close();
}
