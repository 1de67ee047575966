// Renders the chooser for a look by eye: node screenshot.js [out.png] [boot|chooser|error]
import { eventually, launchBrowser, openPage, startServer } from "./harness.js";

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
  // The entry animation ends; endless ones (the boot spinner) never do.
  await eventually("the entry animation to end", () => page.evaluate(() => document.getAnimations()
    .filter((a) => a.playState === "running" && a.effect?.getTiming().iterations !== Infinity).length), 0);
  await page.screenshot({ path: out });
  await close();
} finally {
  await browser.close();
  await server.close();
}
