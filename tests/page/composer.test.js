// The composer page in Chromium against the local server (composer_host) whose hub calls go to
// a stand-in hub written here: it answers the lookups and streams chat answers in pieces.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import http from "node:http";
import { createInterface } from "node:readline";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { launchBrowser } from "./harness.js";

const T = { timeout: 60_000 };
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>';
const SPACE = {
  bots: [
    { id: 7, name: "Ada", imageUrl: "/img/ada.png" },
    { id: 9, name: "Bob <b>fett</b>", description: "Der Zweite" },
    { id: 11, name: "Carla", imageUrl: "https://elsewhere.example/c.png" },
  ],
};
const MODELS = {
  result: {
    data: [
      { id: "m1", name: "Claude Sonnet", model: "claude-3" },
      { id: "m2", name: "Flink", model: "o3" },
      { id: "m3", name: "eigenes Modell" },
    ],
  },
};

// The stand-in hub. `chats` holds the chat answers to give, each a list of chunks; the last
// one repeats. A chunk that is a promise holds the answer until it settles.
function startHub() {
  const hub = { seen: [], chats: [["0:\"ok\"\n"]] };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://hub");
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      hub.seen.push({ path: url.pathname, body, cookie: req.headers.cookie });
      const json = (value) => {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (url.pathname === "/api/me") return json({ space: { id: "sp1" } });
      if (url.pathname === "/api/spaces/sp1") return json(SPACE);
      if (url.pathname === "/api/trpc/bot.listConfiguredModels") return json(MODELS);
      if (url.pathname.startsWith("/img/")) {
        res.writeHead(200, { "Content-Type": "image/png" });
        return res.end(PNG);
      }
      if (url.pathname.startsWith("/icons/")) {
        res.writeHead(200, { "Content-Type": "image/svg+xml" });
        return res.end(SVG);
      }
      if (url.pathname === "/api/chat") {
        const chunks = hub.chats.length > 1 ? hub.chats.shift() : hub.chats[0];
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        (async () => {
          for (const c of chunks) res.write(await c);
          res.end();
        })();
        return;
      }
      res.writeHead(404).end();
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      hub.address = `http://127.0.0.1:${server.address().port}`;
      hub.close = () => new Promise((r) => server.close(r));
      resolve(hub);
    }),
  );
}

function startHost(hubAddress) {
  const child = spawn(process.env.KOLM_COMPOSER_HOST, [hubAddress], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    child.on("error", reject);
    createInterface({ input: child.stdout }).once("line", (url) =>
      resolve({ url, stop: () => new Promise((r) => (child.once("exit", r), child.kill("SIGTERM"))) }),
    );
  });
}

const sse = (event) => `data: ${JSON.stringify(event)}\n\n`;

let browser;
let hub;
let host;
let context;
let page;
let errors;

before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});
beforeEach(async () => {
  hub = await startHub();
  host = await startHost(hub.address);
  context = await browser.newContext({ viewport: { width: 640, height: 520 } });
  context.setDefaultTimeout(15_000);
  page = await context.newPage();
  errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(host.url);
  // The first poll loads assistants and models from the hub.
  await page.locator("#assistant-chip .chip-name", { hasText: "Ada" }).waitFor();
});
afterEach(async () => {
  await context?.close();
  await host?.stop();
  await hub?.close();
  assert.deepEqual(errors, [], "the page threw");
});

async function sendMessage(text) {
  await page.locator("#input").fill(text);
  await page.keyboard.press("Enter");
}

describe("composer page", () => {
  it("opens with the input focused and names every control", T, async () => {
    assert.equal(await page.evaluate(() => document.activeElement?.id), "input");
    for (const [role, name] of [
      ["button", "Schließen"],
      ["button", "Senden"],
      ["button", "Assistent wählen: Ada"],
      ["button", "Modell wählen: Claude Sonnet"],
      ["textbox", "Nachricht"],
    ]) {
      assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} ${name}`);
    }
    assert.equal(await page.getAttribute("#input", "placeholder"), "Nachricht");
  });

  it("shows a sent message as a bubble and formats the streamed answer", T, async () => {
    hub.chats = [
      [
        sse({ type: "text-delta", delta: "### Titel\nDas ist **fett** und `klein`.\n\n" }),
        sse({ type: "text-delta", delta: "```\n  int x = 1;  \n```\n- eins\n12. zwei" }),
        "data: [DONE]\n\n",
      ],
    ];
    await sendMessage("  Hallo Ada  ");
    await page.locator(".bubble.user", { hasText: "Hallo Ada" }).waitFor();
    const answer = page.locator(".bubble.assistant");
    await answer.locator("strong", { hasText: "fett" }).waitFor();
    assert.equal(await page.inputValue("#input"), "");
    assert.equal(await answer.locator("p.h3 strong").innerText(), "Titel");
    assert.equal(await answer.locator("code").first().innerText(), "klein");
    assert.equal(await answer.locator("pre code").innerText(), "int x = 1;");
    assert.deepEqual(await answer.locator("p.item").allInnerTexts(), ["• eins", "12. zwei"]);
    assert.equal(await answer.locator(".gap").count(), 1);
    const chat = JSON.parse(hub.seen.find((s) => s.path === "/api/chat").body);
    assert.equal(chat.messages[0].parts[0].text, "Hallo Ada");
    assert.equal(chat.botId, 7);
    assert.equal(chat.selectedModelId, "m1");
  });

  it("shows … while the answer runs and a failure in the answer's bubble", T, async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    hub.chats = [[held, sse({ type: "finish" })]];
    await page.locator("#send").click(); // an empty field sends nothing
    await sendMessage("Warte");
    const answer = page.locator(".bubble.assistant");
    await answer.waitFor();
    assert.equal(await answer.innerText(), "…");
    release("");
    // The answer held neither text nor parts: the turn fails and says so in the line.
    await page.locator("#error", { hasText: "der Assistent hat keine Antwort geliefert" }).waitFor();
    assert.match(await answer.innerText(), /^der Assistent hat keine Antwort geliefert: data:/);
    assert.equal(hub.seen.filter((s) => s.path === "/api/chat").length, 1);
  });

  it("keeps a line break on Shift+Enter instead of sending", T, async () => {
    await page.locator("#input").type("a");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("b");
    assert.equal(await page.inputValue("#input"), "a\nb");
    await page.waitForTimeout(100);
    assert.equal(hub.seen.filter((s) => s.path === "/api/chat").length, 0);
  });

  it("shows a tool part with its name and detail", T, async () => {
    hub.chats = [
      [
        "0:\"Ich rechne.\"\n",
        `9:${JSON.stringify({ toolCallId: "t1", toolName: "python", args: { code: "print(1+1)" } })}\n`,
        "0:\"Zwei.\"\n",
      ],
    ];
    await sendMessage("Rechne");
    const tool = page.locator(".bubble.assistant .tool");
    await tool.waitFor();
    assert.equal(await tool.locator(".tool-name").innerText(), "python");
    assert.equal(await tool.getAttribute("data-state"), "running");
    assert.equal(await tool.locator(".tool-detail").innerText(), "print(1+1)");
    assert.deepEqual(await page.locator(".bubble.assistant .text").allInnerTexts(), ["Ich rechne.", "Zwei."]);
  });

  it("shows markup from the hub as text and never runs it", T, async () => {
    const evil = '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script><b>b</b>';
    hub.chats = [[sse({ delta: evil })]];
    await sendMessage(evil);
    const answer = page.locator(".bubble.assistant");
    await answer.locator(".text").waitFor();
    assert.equal(await answer.innerText(), evil);
    assert.equal(await page.locator(".bubble.user").innerText(), evil);
    assert.equal(await page.locator(".bubble img, .bubble script, .bubble b").count(), 0);
    await page.locator("#assistant-chip").click();
    assert.equal(await page.locator("#picker-list .label", { hasText: "Bob <b>fett</b>" }).count(), 1);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });

  it("filters the assistant picker and resets the transcript on a switch", T, async () => {
    const elsewhere = [];
    await context.route("https://elsewhere.example/**", (route) => {
      elsewhere.push(route.request().url());
      return route.fulfill({ status: 200, contentType: "image/png", body: PNG });
    });
    await sendMessage("Vorher");
    await page.locator(".bubble.assistant", { hasText: "ok" }).waitFor();
    const chip = page.locator("#assistant-chip");
    await chip.click();
    await page.locator("#picker").waitFor({ state: "visible" });
    assert.equal(await page.locator("#picker-title").innerText(), "Mit wem sprichst du?");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "picker-search");
    assert.equal(await page.getAttribute("#picker-search", "placeholder"), "Suchen");
    assert.equal(await page.locator("#picker-list [aria-selected=true]").innerText(), "Ada");
    await page.locator("#picker-search").fill("  BOB ");
    assert.deepEqual(await page.locator("#picker-list .label").allInnerTexts(), ["Bob <b>fett</b>\nDer Zweite"]);
    await page.locator("#picker-search").fill("niemand");
    assert.equal(await page.locator("#picker-list").innerText(), "Nichts gefunden");
    await chip.click();
    await page.locator("#picker").waitFor({ state: "hidden" });
    await chip.click();
    await page.getByRole("option", { name: "Carla" }).click();
    await page.locator("#picker").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#assistant-chip .chip-name").innerText(), "Carla");
    assert.equal(await page.locator(".bubble").count(), 0);
    // The other assistant's image address is used as it is.
    assert.equal(await page.getAttribute("#assistant-chip img", "src"), "https://elsewhere.example/c.png");
    assert.deepEqual(elsewhere, ["https://elsewhere.example/c.png"]);
  });

  it("loads images with addresses beginning with / from the instance", T, async () => {
    const avatar = page.locator("#assistant-chip img");
    await page.waitForFunction(() => document.querySelector("#assistant-chip img")?.complete);
    assert.equal(await avatar.getAttribute("src"), `${hub.address}/img/ada.png`);
    assert.ok(await avatar.evaluate((img) => img.naturalWidth === 1), "the image did not load");
    assert.equal(await page.getAttribute("#model-chip img", "src"), `${hub.address}/icons/claude.svg`);
    await page.locator("#model-chip").click();
    assert.equal(await page.locator("#picker-title").innerText(), "Welches Modell antwortet?");
    await page.getByRole("option", { name: "Flink" }).click();
    await page.locator("#model-chip .chip-name", { hasText: "Flink" }).waitFor();
    assert.equal(await page.getAttribute("#model-chip img", "src"), `${hub.address}/icons/openai-light.svg`);
    // A model of no known vendor gets a badge with its first letter.
    await page.locator("#model-chip").click();
    await page.getByRole("option", { name: "eigenes Modell" }).click();
    await page.locator("#model-chip .chip-name", { hasText: "eigenes Modell" }).waitFor();
    assert.equal(await page.locator("#model-chip .badge").innerText(), "E");
    assert.ok(hub.seen.some((s) => s.path === "/img/ada.png"));
  });
});
