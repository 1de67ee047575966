// Renders the chooser for a look by eye: node screenshot.js [out.png] [boot|chooser|error]
import { launchBrowser, openPage, startServer } from "./harness.js";

const out = process.argv[2] ?? "/tmp/chooser.png";
const view = process.argv[3] ?? "chooser";
const presets = [
  { label: "Produktion", url: "https://app.kolm.example" },
  { label: "Beta", url: "https://beta.kolm.example" },
  { label: "Entwicklung", url: "https://dev.kolm.example" },
];
const launch = {
  value: { url: "", saved: "", error: view === "error" ? "die Adresse ist keine gültige URL" : "" },
  hold: view === "boot",
};

const server = await startServer();
const browser = await launchBrowser();
try {
  const { page, close } = await openPage(browser, server.base, "index.html", {
    bridge: { LaunchState: launch, Presets: { value: presets } },
    viewport: { width: Number(process.env.WIDTH ?? 1440), height: Number(process.env.HEIGHT ?? 900) },
  });
  if (view !== "boot") await page.locator("#chooser").waitFor({ state: "visible" });
  await page.waitForTimeout(600); // let the entry animation finish
  await page.screenshot({ path: out });
  await close();
} finally {
  await browser.close();
  await server.close();
}
