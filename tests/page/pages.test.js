import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  GOOD_TOKEN,
  SCHEMES,
  STATE,
  TOKEN_ERROR,
  assertAccessible,
  eventually,
  launchBrowser,
  openPage,
  startServer,
} from "./harness.js";

const PROD = "https://app.kolm.example";
const BETA = "https://beta.kolm.example";
const DEV = "https://dev.kolm.example";
const PRESETS = [
  { label: "Produktion", url: PROD },
  { label: "Beta", url: BETA },
  { label: "Entwicklung", url: DEV },
];
const NOTHING_SAVED = { value: { url: "", saved: "", error: "" } };
const FALLBACK = "Die Instanz konnte nicht geöffnet werden.";
const SUBMIT = "Weiter zur Anmeldung";
const BUSY = "Wird geöffnet ...";
const LANDED = "{origin}/landed";
const T = { timeout: 60_000 };
// Chooser cases share nothing but the browser, so they may run side by side.
const PARALLEL = { concurrency: 4 };

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the chooser with the given bridge behaviours; every case ends by checking that the page
// threw nothing and fetched nothing from outside.
async function withChooser(bridge, body) {
  const view = await openPage(browser, server.base, "index.html", { bridge });
  try {
    await body(view.page);
    assert.deepEqual(view.outside, [], "requests left the page set");
    assert.deepEqual(view.errors, [], "the page threw");
  } finally {
    await view.close();
  }
}

const chooserShown = (page) => page.locator("#chooser").waitFor({ state: "visible" });
const calls = (page, method) =>
  page.evaluate((m) => window.__bridge.calls.filter((c) => c.method === m), method);
const waitForCalls = (page, method, count) =>
  page.waitForFunction(
    ([m, n]) => window.__bridge.calls.filter((c) => c.method === m).length >= n,
    [method, count],
  );

function chooserState(page) {
  return page.evaluate(() => {
    const input = document.getElementById("address");
    const submit = document.getElementById("submit");
    const presets = [...document.querySelectorAll("#presets button")];
    return {
      bootHidden: document.getElementById("boot").hidden,
      input: input.value,
      error: document.getElementById("error").textContent,
      pressed: Object.fromEntries(
        presets.map((b) => [b.querySelector(".preset-label").textContent, b.getAttribute("aria-pressed")]),
      ),
      focused: document.activeElement === input,
      selected: [input.selectionStart, input.selectionEnd],
      submit: { text: submit.textContent, disabled: submit.disabled },
      presetsDisabled: presets.map((b) => b.disabled),
    };
  });
}

function pressedMap(marked, presets = PRESETS) {
  return Object.fromEntries(presets.map((p) => [p.label, String(p.label === marked)]));
}

// After a navigation the history must still have its starting length: replace, never push.
async function assertReplacedWith(page, pathAndQuery) {
  await page.waitForURL((url) => url.pathname === "/landed");
  assert.equal(page.url(), server.base + pathAndQuery);
  const [start, now] = await page.evaluate(() => [
    Number(sessionStorage.getItem("kolm-history-start")),
    history.length,
  ]);
  assert.equal(now, start, "the chooser left a history entry");
}

describe("chooser start", PARALLEL, () => {
  it("shows only the boot view until both answers are in, and asks for both at once", T, async () => {
    await withChooser(
      { LaunchState: { ...NOTHING_SAVED, hold: true }, Presets: { value: PRESETS, hold: true } },
      async (page) => {
        // Both calls are out while neither has answered.
        await waitForCalls(page, "Presets", 1);
        await waitForCalls(page, "LaunchState", 1);
        assert.deepEqual(await calls(page, "LaunchState"), [{ method: "LaunchState", args: [] }]);
        assert.deepEqual(await calls(page, "Presets"), [{ method: "Presets", args: [] }]);

        const boot = page.locator("#boot");
        assert.equal(await boot.isVisible(), true);
        assert.match(await boot.innerText(), /^KOLM AI wird gestartet \.\.\.$/);
        assert.equal(await boot.locator("svg").count(), 1);
        assert.equal(await page.locator("#chooser").isVisible(), false);

        await page.evaluate(() => window.__bridge.release("Presets"));
        // Nothing is to happen: a pause gives a chooser shown too early the time to appear.
        await page.waitForTimeout(100);
        assert.equal(await page.locator("#chooser").isVisible(), false, "shown before LaunchState");

        await page.evaluate(() => window.__bridge.release("LaunchState"));
        await chooserShown(page);
        await eventually("the boot view to go", () => boot.isVisible(), false);
      },
    );
  });

  it("replaces itself with the launch address and shows nothing else", T, async () => {
    await withChooser(
      { LaunchState: { value: { url: `${LANDED}?von=start`, saved: "", error: "" }, hold: true }, Presets: { value: PRESETS } },
      async (page) => {
        // Answer only after the load event: earlier navigations are turned into replacements
        // by the browser anyway and would hide a pushed entry.
        await page.waitForLoadState("load");
        await page.evaluate(() => window.__bridge.release("LaunchState"));
        await assertReplacedWith(page, "/landed?von=start");
        assert.deepEqual(await calls(page, "OpenEndpoint"), []);
      },
    );
  });

  const OWN = "https://kolm.intern.example.org/team";
  const startCases = [
    { name: "nothing saved: production address, Produktion marked", launch: NOTHING_SAVED, input: PROD, marked: "Produktion", error: "" },
    { name: "saved beta address marks Beta", launch: { value: { url: "", saved: BETA, error: "" } }, input: BETA, marked: "Beta", error: "" },
    { name: "saved own address marks no preset", launch: { value: { url: "", saved: OWN, error: "" } }, input: OWN, marked: null, error: "" },
    {
      name: "launch error appears on the error line",
      launch: { value: { url: "", saved: "", error: "Die gespeicherte Adresse konnte nicht gelesen werden." } },
      input: PROD, marked: "Produktion", error: "Die gespeicherte Adresse konnte nicht gelesen werden.",
    },
    { name: "LaunchState rejects with a text", launch: { reject: "Zugriff verweigert" }, input: PROD, marked: "Produktion", error: "Zugriff verweigert" },
    { name: "LaunchState rejects with an Error", launch: { error: "die Datei ist beschädigt" }, input: PROD, marked: "Produktion", error: "die Datei ist beschädigt" },
    { name: "LaunchState rejects with an object without message", launch: { reject: { code: 5 } }, input: PROD, marked: "Produktion", error: FALLBACK },
    { name: "LaunchState rejects with an empty text", launch: { reject: "" }, input: PROD, marked: "Produktion", error: FALLBACK },
    { name: "LaunchState rejects with null", launch: { reject: null }, input: PROD, marked: "Produktion", error: FALLBACK },
    {
      name: "a build without presets preselects nothing",
      launch: NOTHING_SAVED, presets: { value: [] }, input: "", marked: null, presetList: [], error: "",
    },
    {
      name: "an address whose page did not arrive comes back with the reason",
      launch: { value: { url: "", saved: "http://127.0.0.1:1", error: "Die Instanz http://127.0.0.1:1 ist nicht erreichbar (Adresse und Netzwerk prüfen): Could not connect: Connection refused" } },
      input: "http://127.0.0.1:1", marked: null,
      error: "Die Instanz http://127.0.0.1:1 ist nicht erreichbar (Adresse und Netzwerk prüfen): Could not connect: Connection refused",
    },
    // A failure wins over a launch address: the chooser stays.
    {
      name: "Presets fails while the launch state has an address",
      launch: { value: { url: LANDED, saved: BETA, error: "" } }, presets: { error: "keine Voreinstellungen" },
      input: "", marked: null, presetList: [], error: "keine Voreinstellungen",
    },
  ];

  for (const c of startCases) {
    it(c.name, T, async () => {
      await withChooser({ LaunchState: c.launch, Presets: c.presets ?? { value: PRESETS } }, async (page) => {
        await chooserShown(page);
        await eventually("the chooser's start state", async () => {
          const state = await chooserState(page);
          const presets = c.presetList ?? PRESETS;
          assert.equal(state.bootHidden, true);
          assert.equal(state.input, c.input);
          assert.deepEqual(state.pressed, pressedMap(c.marked, presets));
          assert.equal(state.error, c.error);
          assert.equal(state.focused, true, "input has no focus");
          assert.deepEqual(state.selected, [0, c.input.length], "input text not selected");
          assert.deepEqual(state.submit, { text: SUBMIT, disabled: false });
        });
        assert.equal(new URL(page.url()).pathname, "/index.html");
        assert.deepEqual(await calls(page, "OpenEndpoint"), []);
      });
    });
  }

  it("without the desktop app's handler says that the app is unreachable", T, async () => {
    await withChooser(null, async (page) => {
      await chooserShown(page);
      await eventually("the chooser without the app", async () => {
        const state = await chooserState(page);
        assert.equal(state.error, "Die Desktop-App ist nicht erreichbar.");
        assert.equal(state.input, "");
        assert.deepEqual(state.pressed, {});
      });
    });
  });

  it("shows each preset's label and its address without a leading https://", T, async () => {
    const presets = [
      { label: "Produktion", url: "https://app.kolm.example" },
      { label: "Beta", url: "https://beta.kolm.example:8443/https://x" },
      { label: "Entwicklung", url: "http://localhost:3000" },
    ];
    await withChooser({ LaunchState: NOTHING_SAVED, Presets: { value: presets } }, async (page) => {
      await chooserShown(page);
      const shown = () => page.$$eval("#presets button", (buttons) =>
        buttons.map((b) => [
          b.querySelector(".preset-label").textContent,
          b.querySelector(".preset-url").textContent,
          b.type,
        ]),
      );
      await eventually("the presets", shown, [
        ["Produktion", "app.kolm.example", "button"],
        ["Beta", "beta.kolm.example:8443/https://x", "button"],
        ["Entwicklung", "http://localhost:3000", "button"],
      ]);
    });
  });
});

describe("chooser input", PARALLEL, () => {
  it("typing re-marks the preset equal to the trimmed text and clears the error", T, async () => {
    const launch = { value: { url: "", saved: "", error: "die Adresse fehlt" } };
    await withChooser({ LaunchState: launch, Presets: { value: PRESETS } }, async (page) => {
      await chooserShown(page);
      const steps = [
        [`  ${BETA}\t`, "Beta"],
        [`${BETA}/`, null],
        [DEV.toUpperCase(), null],
        [DEV, "Entwicklung"],
        ["", null],
      ];
      for (const [text, marked] of steps) {
        await page.fill("#address", text);
        await eventually(`the marks after typing ${JSON.stringify(text)}`, async () => {
          const state = await chooserState(page);
          assert.deepEqual(state.pressed, pressedMap(marked));
          assert.equal(state.error, "");
        });
      }
      assert.deepEqual(await calls(page, "OpenEndpoint"), [], "typing must not open anything");
    });
  });

  it("clicking a preset fills the field, marks it, opens its address and replaces the page", T, async () => {
    await withChooser(
      {
        LaunchState: NOTHING_SAVED,
        Presets: { value: PRESETS },
        OpenEndpoint: { value: `${LANDED}?via=preset`, hold: true },
      },
      async (page) => {
        await chooserShown(page);
        await page.fill("#address", "etwas anderes");
        await page.click("#presets button:nth-child(2)");
        await waitForCalls(page, "OpenEndpoint", 1);
        await eventually("the clicked preset in the field", async () => {
          const state = await chooserState(page);
          assert.equal(state.input, BETA);
          assert.deepEqual(state.pressed, pressedMap("Beta"));
        });
        assert.deepEqual(await calls(page, "OpenEndpoint"), [{ method: "OpenEndpoint", args: [BETA] }]);
        await page.evaluate(() => window.__bridge.release("OpenEndpoint"));
        // The page follows the address the app returned, not the preset's text.
        await assertReplacedWith(page, "/landed?via=preset");
      },
    );
  });

  it("gives up on an instance that never answers and says so, ready for another try", { timeout: 90_000 }, async () => {
    await withChooser(
      { LaunchState: NOTHING_SAVED, Presets: { value: PRESETS }, OpenEndpoint: { value: "{origin}/silent" } },
      async (page) => {
        await chooserShown(page);
        await page.fill("#address", "127.0.0.1/silent");
        // Submitted from the page: a key press would wait for the navigation it starts.
        const started = Date.now();
        await page.evaluate(() => document.getElementById("form").requestSubmit());
        await page.locator("#error", { hasText: "antwortet nicht" }).waitFor({ timeout: 30_000 });
        const state = await chooserState(page);
        assert.equal(state.error, `Die Instanz ${server.base}/silent antwortet nicht: innerhalb von 15 Sekunden kam keine Antwort (Adresse prüfen oder später erneut versuchen).`);
        assert.ok(Date.now() - started >= 15_000, "gave up before 15 s");
        assert.deepEqual(state.submit, { text: SUBMIT, disabled: false });
        assert.equal(new URL(page.url()).pathname, "/index.html", "the chooser stays");
      },
    );
  });

  const submitWays = [
    { name: "Enter in the field", submit: (page) => page.press("#address", "Enter") },
    { name: "the submit button", submit: (page) => page.click("#submit") },
  ];
  for (const way of submitWays) {
    it(`submitting with ${way.name} sends the text untrimmed and follows the answer`, T, async () => {
      const text = "  Beta.Kolm.Example:443/ ";
      await withChooser(
        { LaunchState: NOTHING_SAVED, Presets: { value: PRESETS }, OpenEndpoint: { value: `${LANDED}?via=form` } },
        async (page) => {
          await chooserShown(page);
          await page.fill("#address", text);
          await way.submit(page);
          await assertReplacedWith(page, "/landed?via=form");
          assert.deepEqual(await calls(page, "OpenEndpoint"), [{ method: "OpenEndpoint", args: [text] }]);
        },
      );
    });
  }

  const failures = [
    { name: "a text", failure: { reject: "nur http und https sind erlaubt" }, shown: "nur http und https sind erlaubt" },
    { name: "an Error", failure: { error: "die Adresse enthält Leerzeichen" }, shown: "die Adresse enthält Leerzeichen" },
    { name: "an object without message", failure: { reject: { reason: "x" } }, shown: FALLBACK },
    { name: "an object with an empty message", failure: { reject: { message: "" } }, shown: FALLBACK },
  ];
  for (const f of failures) {
    it(`busy while OpenEndpoint runs; rejection with ${f.name} ends it and shows the message`, T, async () => {
      await withChooser(
        {
          LaunchState: NOTHING_SAVED,
          Presets: { value: PRESETS },
          OpenEndpoint: [{ ...f.failure, hold: true }, { value: `${LANDED}?via=retry` }],
        },
        async (page) => {
          await chooserShown(page);
          await page.fill("#address", "ftp://kolm.example");
          // Typing cleared the line; put an old message back to see opening clear it.
          await page.evaluate(() => { document.getElementById("error").textContent = "alter Fehler"; });
          await page.press("#address", "Enter");
          await waitForCalls(page, "OpenEndpoint", 1);

          await eventually("the busy chooser", async () => {
            const state = await chooserState(page);
            assert.deepEqual(state.submit, { text: BUSY, disabled: true });
            assert.deepEqual(state.presetsDisabled, [true, true, true]);
            assert.equal(state.error, "", "error line not cleared when opening");
          });

          // A second submit while busy must not start another call; the pause gives one the
          // time to show up.
          await page.press("#address", "Enter");
          await page.evaluate(() => document.getElementById("form").requestSubmit());
          await page.waitForTimeout(50);
          assert.equal((await calls(page, "OpenEndpoint")).length, 1);

          await page.evaluate(() => window.__bridge.release("OpenEndpoint"));
          await eventually("the chooser after the failure", async () => {
            const state = await chooserState(page);
            assert.deepEqual(state.submit, { text: SUBMIT, disabled: false });
            assert.deepEqual(state.presetsDisabled, [false, false, false]);
            assert.equal(state.error, f.shown);
          });
          assert.equal(new URL(page.url()).pathname, "/index.html");

          // The chooser is usable again after a failure.
          await page.click("#presets button:nth-child(1)");
          await assertReplacedWith(page, "/landed?via=retry");
          assert.deepEqual((await calls(page, "OpenEndpoint")).map((c) => c.args), [["ftp://kolm.example"], [PROD]]);
        },
      );
    });
  }
});

describe("chooser markup", PARALLEL, () => {
  it("shows the fixed texts in order, in German, with an address field", T, async () => {
    await withChooser({ LaunchState: NOTHING_SAVED, Presets: { value: PRESETS } }, async (page) => {
      await chooserShown(page);
      const texts = [
        "KOLM AI",
        "Dein Arbeitsplatz",
        "Alles beginnt\nmit deiner Instanz.",
        "Verbinde dich mit deinem Team und nutze KOLM direkt auf deinem Desktop.",
        "Deine Anmeldung erfolgt auf der Website deiner Instanz.",
        "Willkommen",
        "Instanz auswählen",
        "Wähle eine Umgebung oder gib deine eigene Adresse ein.",
        "Eigene Adresse",
        "Weiter zur Anmeldung",
        "Weitere Instanzen kannst du später in den App-Einstellungen hinzufügen.",
      ];
      // Source text in document order with white space collapsed; a <br> becomes "\n".
      const shown = await page.$eval("#chooser", (root) => {
        let text = "";
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
        while (walker.nextNode()) {
          const node = walker.currentNode;
          if (node.nodeType === Node.TEXT_NODE) text += node.data;
          else if (node.tagName === "BR") text += "\u0001";
          else text += " ";
        }
        return text.replace(/\s+/g, " ").replace(/ ?\u0001 ?/g, "\n");
      });
      let from = 0;
      for (const text of texts) {
        const at = shown.indexOf(text, from);
        assert.ok(at >= 0, `missing or out of order: ${JSON.stringify(text)}`);
        from = at + text.length;
      }
      assert.equal(await page.locator("h1 br").count(), 1);

      const brand = await page.locator("#chooser .brand").innerText();
      assert.equal(brand.trim(), "KOLM AI");
      assert.equal(await page.locator("#chooser .brand svg").count(), 1);

      const field = await page.$eval("#address", (input) => ({
        type: input.type,
        inputmode: input.getAttribute("inputmode"),
        spellcheck: input.getAttribute("spellcheck"),
        autocapitalize: input.getAttribute("autocapitalize"),
        autocorrect: input.getAttribute("autocorrect"),
        label: input.labels[0]?.textContent,
        placeholder: input.placeholder,
        inForm: input.form?.id,
      }));
      assert.deepEqual(
        { ...field, placeholder: /^https:\/\/\S+\.\S+$/.test(field.placeholder) },
        {
          type: "text", inputmode: "url", spellcheck: "false", autocapitalize: "off", autocorrect: "off",
          label: "Eigene Adresse", placeholder: true, inForm: "form",
        },
      );
      // The error line sits between the field and the button.
      const order = await page.$$eval("#form > *", (els) => els.map((e) => e.id || e.tagName));
      assert.deepEqual(order.filter((id) => ["address", "error", "submit"].includes(id)), ["address", "error", "submit"]);
    });
  });

  it("meets WCAG 2.1 AA in both schemes, with and without an error tied to the field", T, async () => {
    const launches = [
      ["without an error", NOTHING_SAVED, null],
      ["with an error", { value: { url: "", saved: "", error: "Die Instanz antwortet nicht." } }, "Die Instanz antwortet nicht."],
    ];
    for (const [what, launch, error] of launches) {
      await withChooser({ LaunchState: launch, Presets: { value: PRESETS } }, async (page) => {
        await chooserShown(page);
        const tie = await page.$eval("#address", (input) => ({
          invalid: input.getAttribute("aria-invalid"),
          described: input.getAttribute("aria-describedby") && document.getElementById(input.getAttribute("aria-describedby")).textContent,
        }));
        assert.deepEqual(tie, error ? { invalid: "true", described: error } : { invalid: null, described: null });
        for (const colorScheme of SCHEMES) {
          await page.emulateMedia({ colorScheme });
          await assertAccessible(page, `the chooser ${what} (${colorScheme})`);
        }
        if (!error) return;
        // Typing clears the error and its tie.
        await page.locator("#address").press("End");
        await page.keyboard.type("x");
        await eventually("the field's tie", () => page.$eval("#address", (i) => [i.getAttribute("aria-invalid"), i.getAttribute("aria-describedby")]), [null, null]);
      });
    }
  });

  it("walks by Tab in the order it shows: field, button, presets", T, async () => {
    await withChooser({ LaunchState: NOTHING_SAVED, Presets: { value: PRESETS } }, async (page) => {
      await chooserShown(page);
      const focused = () => page.evaluate(() => {
        const el = document.activeElement;
        return el.id || el.querySelector(".preset-label")?.textContent;
      });
      const walk = [await focused()];
      for (let i = 0; i < PRESETS.length + 1; i++) {
        await page.keyboard.press("Tab");
        walk.push(await focused());
      }
      assert.deepEqual(walk, ["address", "submit", ...PRESETS.map((p) => p.label)]);
      // The tab order is the order on the screen, top to bottom.
      const tops = await page.$$eval("#address, #submit, #presets button", (els) => els.map((e) => e.getBoundingClientRect().top));
      assert.deepEqual(tops, [...tops].sort((a, b) => a - b));
    });
  });

  it("gives every logo its own gradient and draws it from inside its own image", T, async () => {
    await withChooser({ LaunchState: NOTHING_SAVED, Presets: { value: PRESETS } }, async (page) => {
      await chooserShown(page);
      const report = await page.evaluate(() => {
        const ids = [...document.querySelectorAll("[id]")].map((el) => el.id);
        const logos = [...document.querySelectorAll("svg")].filter((svg) => svg.querySelector("linearGradient, radialGradient"));
        const broken = [];
        for (const svg of logos) {
          for (const el of svg.querySelectorAll("[fill^='url(#'], [stroke^='url(#']")) {
            const ref = (el.getAttribute("fill") + el.getAttribute("stroke")).match(/url\(#([^)]+)\)/)[1];
            if (document.getElementById(ref)?.closest("svg") !== svg) broken.push(ref);
          }
        }
        return { ids, logos: logos.length, broken };
      });
      assert.ok(report.logos >= 2, "boot view and card should each draw the logo");
      assert.deepEqual(report.ids.filter((id, i) => report.ids.indexOf(id) !== i), [], "duplicate ids");
      assert.deepEqual(report.broken, []);
    });
  });
});

describe("placeholder pages", () => {
  const pages = [
    { file: "index.html", title: "KOLM AI" },
    { file: "settings.html", title: "Einstellungen" },
    { file: "composer.html", title: "Composer" },
  ];
  for (const p of pages) {
    it(`${p.file} is German and titled ${JSON.stringify(p.title)}`, T, async () => {
      const view = await openPage(browser, server.base, p.file);
      try {
        assert.equal(await view.page.title(), p.title);
        assert.equal(await view.page.getAttribute("html", "lang"), "de");
        if (p.text) assert.equal((await view.page.locator("body").innerText()).trim(), p.text);
        assert.deepEqual(view.outside, []);
      } finally {
        await view.close();
      }
    });
  }

  // The settings page reads the state with the token from its address; a refused read leaves
  // the empty picture (the section still renders).
  const settingsCases = [
    {
      name: "with the right token shows the shortcut label of the snapshot",
      token: GOOD_TOKEN,
      expect: async (page) => {
        await page.waitForFunction(
          (label) => [...document.querySelectorAll("#panel kbd")].some((k) => k.textContent === label),
          STATE.shortcut.label,
        );
      },
    },
    {
      name: "with a wrong token keeps the empty picture",
      token: "falsch",
      expect: async (page) => {
        await page.waitForFunction(() => document.getElementById("title").textContent === "Menü");
        assert.equal(await page.textContent("#error"), "");
      },
    },
  ];
  for (const c of settingsCases) {
    it(`settings ${c.name}`, T, async () => {
      server.apiCalls.length = 0;
      const view = await openPage(browser, server.base, `settings.html?token=${c.token}&section=menu`);
      try {
        await c.expect(view.page);
        await eventually("the state reads", () => [...server.apiCalls], [{ token: c.token, method: "GET" }]);
        assert.deepEqual(view.errors, []);
      } finally {
        await view.close();
      }
    });
  }
});
