// The composer page in Chromium against kolm-desktop --headless, whose hub is the shared test
// hub run as a program: it answers the lookups and streams chat answers in pieces.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import { SCHEMES, STEP_MS, assertAccessible, eventually, launchBrowser, startHeadless, watchPolicy } from "./harness.js";
import { startTestHub } from "./services.js";

const T = { timeout: 60_000 };
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);
const COOKIE = "session=page";
const SPACE = {
  bots: [
    { id: 7, name: "Ada", imageUrl: "/img/ada.png" },
    { id: 9, name: "Bob <b>fett</b>", description: "Der Zweite" },
    { id: 11, name: "Carla", imageUrl: "https://elsewhere.example/c.png" },
  ],
};
const MODELS = [
  { id: "m1", name: "Claude Sonnet", model: "claude-3" },
  { id: "m2", name: "Flink", model: "o3" },
  { id: "m3", name: "eigenes Modell" },
];

// The shared test hub as a program, serving the composer's procedures; the test scripts its
// chat answers through its /test routes.
async function startHub() {
  const hub = await startTestHub(COOKIE, ["--composer"]);
  const control = async (route, body) => {
    const response = await fetch(hub.url + route, {
      method: body === undefined ? "GET" : "POST",
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(response.status, 200, `${route} was refused`);
    return response.json();
  };
  return {
    address: hub.url,
    writeJar: hub.writeJar,
    // Each answer is a list of chunks or {chunks, hold, status, breakOff}; the last repeats.
    chats: (list) => control("/test/chats", list.map((c) => (Array.isArray(c) ? { chunks: c } : c))),
    release: () => control("/test/release", {}),
    requests: (route) => control(`/test/requests?path=${encodeURIComponent(route)}`),
    setup: (data) => control("/test/composer", data),
    close: hub.close,
  };
}

// kolm-desktop --headless against the hub, signed in through a cookie file; resolves with the
// composer page's address.
async function startApp() {
  const app = await startHeadless(["--endpoint", hub.address, "--cookie-jar", hub.writeJar(jar)]);
  return { url: `${app.base}/composer.html?token=${app.token}`, stop: app.close };
}

const sse = (event) => `data: ${JSON.stringify(event)}\n\n`;

let browser;
let dir;
let jar;
let hub;
let host;
let context;
let page;
let errors;
let pageHeaders;

before(async () => {
  browser = await launchBrowser();
  dir = await mkdtemp(path.join(os.tmpdir(), "kolm-composer-"));
  jar = path.join(dir, "cookies.txt");
});
after(async () => {
  await browser?.close();
  await rm(dir, { recursive: true, force: true });
});
beforeEach(async () => {
  hub = await startHub();
  await hub.setup({ spaceId: "sp1", space: SPACE, models: MODELS });
  host = await startApp();
  context = await browser.newContext({ viewport: { width: 640, height: 520 } });
  context.setDefaultTimeout(STEP_MS);
  page = await context.newPage();
  errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  watchPolicy(page, errors);
  pageHeaders = (await page.goto(host.url)).headers();
  // The first poll loads assistants and models from the hub.
  await page.locator("#assistant-chip .chip-name", { hasText: "Ada" }).waitFor();
});
afterEach(async () => {
  await context?.close();
  await host?.stop();
  await hub?.close();
  assert.deepEqual(errors, [], "the page threw");
});

// Counts the answered state polls from now on.
function watchPolls() {
  const seen = { count: 0 };
  page.on("response", (r) => {
    if (new URL(r.url()).pathname === "/api/composer/state") seen.count++;
  });
  return seen;
}

const focusedId = () => page.evaluate(() => document.activeElement?.id);
const focusedName = () => page.evaluate(() => document.activeElement?.querySelector(".name")?.textContent ?? null);

async function sendMessage(text) {
  await page.locator("#input").fill(text);
  await page.keyboard.press("Enter");
}

describe("composer page", () => {
  it("opens with the input focused and names every control", T, async () => {
    await eventually("the focus", () => page.evaluate(() => document.activeElement?.id), "input");
    for (const [role, name] of [
      ["button", "Schließen"],
      ["button", "Senden"],
      ["button", "Assistent wählen: Ada"],
      ["button", "Modell wählen: Claude Sonnet"],
      ["textbox", "Nachricht"],
    ]) {
      await eventually(`the count of ${role} ${name}`, () => page.getByRole(role, { name, exact: true }).count(), 1);
    }
    await eventually("the input's placeholder", () => page.getAttribute("#input", "placeholder"), "Nachricht");
    // The page runs under the agent's policy (any refusal of it fails the test as an error).
    assert.match(pageHeaders["content-security-policy"] ?? "", /default-src 'self'.*frame-ancestors 'none'/);
    assert.equal(pageHeaders["x-frame-options"], "DENY");
    assert.equal(pageHeaders["referrer-policy"], "no-referrer");
  });

  it("shows a sent message as a bubble and formats the streamed answer", T, async () => {
    await hub.chats([
      [
        sse({ type: "text-delta", delta: "### Titel\nDas ist **fett** und `klein`.\n\n" }),
        sse({ type: "text-delta", delta: "```\n  int x = 1;  \n```\n- eins\n12. zwei" }),
        "data: [DONE]\n\n",
      ],
    ]);
    await sendMessage("  Hallo Ada  ");
    await page.locator(".bubble.user", { hasText: "Hallo Ada" }).waitFor();
    const answer = page.locator(".bubble.assistant");
    // The second piece of the answer ends with the list.
    await eventually("the answer's list", () => answer.locator("p.item").allInnerTexts(), ["• eins", "12. zwei"]);
    await eventually("the cleared input", () => page.inputValue("#input"), "");
    await eventually("the heading", () => answer.locator("p.h3 strong").innerText(), "Titel");
    await eventually("the inline code", () => answer.locator("code").first().innerText(), "klein");
    await eventually("the code block", () => answer.locator("pre code").innerText(), "int x = 1;");
    await eventually("the count of gaps", () => answer.locator(".gap").count(), 1);
    const [asked] = await hub.requests("/api/chat");
    assert.equal(asked.cookie, COOKIE);
    const chat = JSON.parse(asked.body);
    assert.equal(chat.messages[0].parts[0].text, "Hallo Ada");
    assert.equal(chat.botId, 7);
    assert.equal(chat.selectedModelId, "m1");
  });

  it("shows … while the answer runs, and a failure only in the error line", T, async () => {
    await hub.chats([{ chunks: [sse({ type: "finish" })], hold: 0 }]);
    await page.locator("#send").click(); // an empty field sends nothing
    await sendMessage("Warte");
    const answer = page.locator(".bubble.assistant");
    await eventually("the running answer", () => answer.innerText(), "…");
    await hub.release();
    // The answer held neither text nor parts: the turn fails and the error line says so; the
    // assistant said nothing, so no bubble speaks for it.
    await page.locator("#error", { hasText: "der Assistent hat keine Antwort geliefert" }).waitFor();
    await eventually("no assistant bubble", () => answer.count(), 0);
    assert.deepEqual(await page.locator(".bubble.user").allInnerTexts(), ["Warte"]);
    assert.equal((await hub.requests("/api/chat")).length, 1);

    // Signed out: the sign-in request is the program's, never the assistant's words.
    const signedOut = await startHeadless(["--endpoint", hub.address]);
    try {
      const other = await context.newPage();
      other.on("pageerror", (e) => errors.push(e.message));
      await other.goto(`${signedOut.base}/composer.html?token=${signedOut.token}`);
      await other.locator("#input").fill("Hallo");
      await other.keyboard.press("Enter");
      await other.locator("#error", { hasText: "Bitte zuerst in KOLM AI anmelden." }).waitFor();
      await other.locator(".bubble.user", { hasText: "Hallo" }).waitFor();
      assert.equal(await other.locator(".bubble.assistant").count(), 0);
      assert.equal(await other.getByText("Bitte zuerst in KOLM AI anmelden.").count(), 1);
      await other.close();
    } finally {
      await signedOut.close();
    }
  });

  it("keeps a line break on Shift+Enter instead of sending", T, async () => {
    await page.locator("#input").type("a");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("b");
    await eventually("the input", () => page.inputValue("#input"), "a\nb");
    // Nothing is to happen: a pause gives a wrongly sent message the time to reach the hub.
    await page.waitForTimeout(100);
    assert.equal((await hub.requests("/api/chat")).length, 0);
  });

  it("shows a tool part with its name and detail", T, async () => {
    await hub.chats([
      [
        "0:\"Ich rechne.\"\n",
        `9:${JSON.stringify({ toolCallId: "t1", toolName: "python", args: { code: "print(1+1)" } })}\n`,
        "0:\"Zwei.\"\n",
      ],
    ]);
    await sendMessage("Rechne");
    const tool = page.locator(".bubble.assistant .tool");
    await eventually("the answer's texts", () => page.locator(".bubble.assistant .text").allInnerTexts(), ["Ich rechne.", "Zwei."]);
    await eventually("the tool's name", () => tool.locator(".tool-name").innerText(), "python");
    await eventually("the tool's state", () => tool.getAttribute("data-state"), "running");
    await eventually("the tool's detail", () => tool.locator(".tool-detail").innerText(), "print(1+1)");
  });

  it("shows markup from the hub as text and never runs it", T, async () => {
    const evil = '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script><b>b</b>';
    await hub.chats([[sse({ delta: evil })]]);
    await sendMessage(evil);
    const answer = page.locator(".bubble.assistant");
    await eventually("the answer", () => answer.innerText(), evil);
    await eventually("the sent message", () => page.locator(".bubble.user").innerText(), evil);
    assert.equal(await page.locator(".bubble img, .bubble script, .bubble b").count(), 0);
    await page.locator("#assistant-chip").click();
    await eventually("the picker's Bob", () => page.locator("#picker-list .label", { hasText: "Bob <b>fett</b>" }).count(), 1);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });

  it("filters the assistant picker and resets the transcript on a switch", T, async () => {
    const elsewhere = [];
    const referers = [];
    await context.route("https://elsewhere.example/**", async (route) => {
      elsewhere.push(route.request().url());
      referers.push((await route.request().allHeaders()).referer ?? null);
      return route.fulfill({ status: 200, contentType: "image/png", body: PNG });
    });
    await sendMessage("Vorher");
    await page.locator(".bubble.assistant", { hasText: "ok" }).waitFor();
    const chip = page.locator("#assistant-chip");
    await chip.click();
    await page.locator("#picker").waitFor({ state: "visible" });
    await eventually("the picker's title", () => page.locator("#picker-title").innerText(), "Mit wem sprichst du?");
    await eventually("the focus", () => page.evaluate(() => document.activeElement?.id), "picker-search");
    await eventually("the search's placeholder", () => page.getAttribute("#picker-search", "placeholder"), "Suchen");
    await eventually("the selected assistant", () => page.locator("#picker-list [aria-selected=true]").innerText(), "Ada");
    await page.locator("#picker-search").fill("  BOB ");
    await eventually("the filtered list", () => page.locator("#picker-list .label").allInnerTexts(), ["Bob <b>fett</b>\nDer Zweite"]);
    await page.locator("#picker-search").fill("niemand");
    await eventually("the empty list", () => page.locator("#picker-list").innerText(), "Nichts gefunden");
    await chip.click();
    await page.locator("#picker").waitFor({ state: "hidden" });
    await chip.click();
    await page.getByRole("option", { name: "Carla" }).click();
    await page.locator("#picker").waitFor({ state: "hidden" });
    await eventually("the assistant chip", () => page.locator("#assistant-chip .chip-name").innerText(), "Carla");
    await eventually("the count of bubbles", () => page.locator(".bubble").count(), 0);
    // The other assistant's image address is used as it is.
    await eventually("the chip's image", () => page.getAttribute("#assistant-chip img", "src"), "https://elsewhere.example/c.png");
    await eventually("the image requests", () => [...elsewhere], ["https://elsewhere.example/c.png"]);
    // The page address with its token never leaves in a Referer.
    assert.deepEqual(referers, [null]);
    assert.equal(await page.getAttribute("#assistant-chip img", "referrerpolicy"), "no-referrer");
  });

  it("closes an open picker on Escape, then the panel", T, async () => {
    const closes = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/close") closes.push(r.postData());
    });
    await page.locator("#model-chip").click();
    await page.locator("#picker").waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    await page.locator("#picker").waitFor({ state: "hidden" });
    await eventually("the focus back on the chip", () => page.evaluate(() => document.activeElement?.id), "model-chip");
    await eventually("the chip collapsed", () => page.getAttribute("#model-chip", "aria-expanded"), "false");
    assert.deepEqual(closes, [], "Escape on the picker closed the panel");
    await page.locator("#input").focus();
    await page.keyboard.press("Escape");
    await eventually("the close request", () => closes.map((b) => JSON.parse(b)), [{ key: "composer" }]);
  });

  it("loads images with addresses beginning with / from the instance", T, async () => {
    const avatar = page.locator("#assistant-chip img");
    await eventually("the assistant's image", () => avatar.getAttribute("src"), `${hub.address}/img/ada.png`);
    await eventually("the image to be loaded", () => avatar.evaluate((img) => img.complete), true);
    assert.ok(await avatar.evaluate((img) => img.naturalWidth === 1), "the image did not load");
    await eventually("the model's image", () => page.getAttribute("#model-chip img", "src"), `${hub.address}/icons/claude.svg`);
    await page.locator("#model-chip").click();
    await eventually("the picker's title", () => page.locator("#picker-title").innerText(), "Welches Modell antwortet?");
    await page.getByRole("option", { name: "Flink" }).click();
    await page.locator("#model-chip .chip-name", { hasText: "Flink" }).waitFor();
    await eventually("the model's image", () => page.getAttribute("#model-chip img", "src"), `${hub.address}/icons/openai-light.svg`);
    // A model of no known vendor gets a badge with its first letter.
    await page.locator("#model-chip").click();
    await page.getByRole("option", { name: "eigenes Modell" }).click();
    await page.locator("#model-chip .chip-name", { hasText: "eigenes Modell" }).waitFor();
    await eventually("the model's badge", () => page.locator("#model-chip .badge").innerText(), "E");
    assert.ok((await hub.requests("/img/ada.png")).length > 0);
  });

  it("keeps the focus on a picker option across polls; arrows walk, Escape returns to the chip", T, async () => {
    const polls = watchPolls();
    await page.locator("#assistant-chip").click();
    await eventually("the focus in the search", focusedId, "picker-search");
    await page.keyboard.press("ArrowDown");
    await eventually("the first option focused", focusedName, "Ada");
    await page.keyboard.press("ArrowDown");
    await eventually("the second option focused", focusedName, "Bob <b>fett</b>");
    await page.evaluate(() => { window.__focused = document.activeElement; });
    const from = polls.count;
    await eventually("two more polls", () => polls.count >= from + 2, true);
    assert.equal(await page.evaluate(() => document.activeElement === window.__focused), true, "a poll took the focus");
    // An option is named by what it shows, its description included.
    await eventually("the count of Bob's options", () => page.getByRole("option", { name: "Bob <b>fett</b> Der Zweite", exact: true }).count(), 1);
    for (const [key, name] of [["End", "Carla"], ["ArrowDown", "Carla"], ["Home", "Ada"], ["ArrowUp", null]]) {
      await page.keyboard.press(key);
      await eventually(`the focus after ${key}`, focusedName, name);
    }
    await eventually("the focus back in the search", focusedId, "picker-search");
    // Tab reaches the options as one stop.
    await page.keyboard.press("Tab");
    await eventually("the focus on the selected option", focusedName, "Ada");
    await page.keyboard.press("Escape");
    await page.locator("#picker").waitFor({ state: "hidden" });
    await eventually("the focus back on the chip", focusedId, "assistant-chip");
    await eventually("the chip collapsed", () => page.getAttribute("#assistant-chip", "aria-expanded"), "false");
  });

  it("closes the picker when the focus leaves it; a choice returns the focus to its chip", T, async () => {
    await page.locator("#model-chip").click();
    await eventually("the focus in the search", focusedId, "picker-search");
    await page.keyboard.press("Shift+Tab");
    await page.locator("#picker").waitFor({ state: "hidden" });
    await eventually("the chip collapsed", () => page.getAttribute("#model-chip", "aria-expanded"), "false");
    await page.locator("#model-chip").click();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await eventually("the second model focused", focusedName, "Flink");
    await page.keyboard.press("Enter");
    await page.locator("#model-chip .chip-name", { hasText: "Flink" }).waitFor();
    await page.locator("#picker").waitFor({ state: "hidden" });
    await eventually("the focus on the chip", focusedId, "model-chip");
    // Escape typed into a filled search still closes the picker.
    await page.keyboard.press("Enter");
    await page.locator("#picker-search").fill("Cl");
    await page.keyboard.press("Escape");
    await page.locator("#picker").waitFor({ state: "hidden" });
    await eventually("the focus on the chip again", focusedId, "model-chip");
  });

  it("adds streamed pieces to the transcript without redrawing what is there", T, async () => {
    await hub.chats([{ chunks: [sse({ type: "text-delta", delta: "Erster Teil. " }), sse({ type: "text-delta", delta: "Zweiter Teil." })], hold: 1 }]);
    await sendMessage("Erzähl");
    const answer = page.locator(".bubble.assistant");
    await eventually("the first piece", () => answer.innerText(), "Erster Teil.");
    await page.evaluate(() => {
      window.__old = [...document.querySelectorAll("#transcript .bubble, #transcript .bubble *")];
    });
    await hub.release();
    await eventually("the second piece", () => answer.innerText(), "Erster Teil. Zweiter Teil.");
    assert.equal(await page.evaluate(() => window.__old.every((n) => n.isConnected)), true, "the transcript was drawn anew");
  });

  it("keeps the open picker's title, search and first option inside the card at 200 % zoom", T, async () => {
    await page.setViewportSize({ width: 320, height: 260 });
    await page.locator("#assistant-chip").click();
    await page.locator("#picker").waitFor({ state: "visible" });
    const outside = () => page.evaluate(() => {
      const card = document.querySelector(".card").getBoundingClientRect();
      const list = document.getElementById("picker-list").getBoundingClientRect();
      return ["#picker-title", "#picker-search", "#picker-list [role=option]"].filter((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        // The first option may scroll within the list, but its start must show.
        const bottom = sel.includes("option") ? Math.min(r.bottom, list.bottom) : r.bottom;
        return r.top < card.top || bottom > card.bottom || r.left < card.left || r.right > card.right || bottom - r.top < 8;
      });
    });
    await eventually("the parts outside the card", outside, []);
  });

  it("meets WCAG 2.1 AA empty, with the picker open, with an assistant without an image, with an answer and with an error, in both schemes", { timeout: 120_000 }, async () => {
    await hub.chats([
      [sse({ type: "text-delta", delta: "## Antwort\nMit `Code` und\n```\nx = 1\n```\n- Punkt" }), "data: [DONE]\n\n"],
      { chunks: [sse({ type: "finish" })] },
    ]);
    const check = async (what) => {
      for (const colorScheme of SCHEMES) {
        await page.emulateMedia({ colorScheme });
        // A chip's name must hold what it shows (its badge's letter is part of the picture).
        await assertAccessible(page, `the composer ${what} (${colorScheme})`, ["label-content-name-mismatch"]);
      }
    };
    await check("empty");
    await page.locator("#assistant-chip").click();
    await page.locator("#picker").waitFor({ state: "visible" });
    await check("with the picker open");
    await page.getByRole("option", { name: "Bob <b>fett</b> Der Zweite" }).click();
    await eventually("the assistant's badge", () => page.locator("#assistant-chip .badge").innerText(), "B");
    await check("with an assistant without an image");
    await sendMessage("Frage");
    await page.locator(".bubble.assistant p.item").waitFor();
    await check("with an answer");
    await sendMessage("Noch eine");
    await page.locator("#error", { hasText: "der Assistent hat keine Antwort geliefert" }).waitFor();
    await check("with an error");
  });

  it("rings every focused control with an outline, also in forced colours", T, async () => {
    await page.emulateMedia({ forcedColors: "active" });
    await page.locator("#assistant-chip").click();
    await page.keyboard.press("ArrowDown");
    // The focused control and where its ring is drawn.
    const cases = [["#input", ".input-row"], ["#send", "#send"], ["#close", "#close"], ["#assistant-chip", "#assistant-chip"],
      ["#picker-search", "#picker-search"], ["#picker-list [role=option]", "#picker-list [role=option]"]];
    for (const [control, ring] of cases) {
      if (control.startsWith("#picker") && await page.locator("#picker").isHidden()) await page.locator("#assistant-chip").click();
      await page.locator(control).first().focus();
      await eventually(`the ring of ${control}`, () => page.locator(ring).first().evaluate((el) => {
        const style = getComputedStyle(el);
        return style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
      }), true);
    }
  });
});
