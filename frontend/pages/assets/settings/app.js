// The app group: the menus, the notifications, the shortcut and its recorder.
import { act, capitalise, readState, render, view } from "./core.js";
import { badge, button, card, emptyRow, h, list, row, text, windowed } from "./elements.js";

const COMPOSER_LABEL = "Umschalt+Strg+J";

function composerLabel() {
  return text(view.picture.shortcut?.label) || COMPOSER_LABEL;
}

export function menuSection() {
  const fixed = [
    ["Instanz wechseln", "Umschalt+Strg+I"],
    ["Neu laden", "Strg+R"],
    ["Einstellungen", "Strg+,"],
    ["Datenbank anbinden", ""],
    ["Tunnel", ""],
    ["Sandbox", ""],
    ["Composer", composerLabel()],
  ];
  const allowed = view.picture.webMenus === true;
  const menusValue = view.picture.shell?.webMenus;
  const menus = list(Array.isArray(menusValue) ? menusValue : menusValue?.menus);
  const items = menus.flatMap((m, i) =>
    list(m?.items).map((item, j) =>
      row(`webmenu:${i}:${j}`,
        `${text(m.label)} › ${text(item?.label)}${item?.submenu ? " …" : ""}`,
        text(item?.accelerator) ? h("kbd", { text: text(item.accelerator) }) : null)));
  return [
    card(h("ul", { class: "rows", "aria-label": "App-Menü" },
      fixed.map(([label, keys], i) => row(`menu:${i}`, label, keys ? h("kbd", { text: keys }) : null)))),
    card(
      h("ul", { class: "rows", "aria-label": "Menüs der Web-Seite" },
        row("webmenus", "Eigene Menüs der Web-Seite", badge(allowed ? "Erlaubt" : "Aus", "", allowed ? "ok" : "neutral")),
        items.length ? items : emptyRow("Gerade sind keine eigenen Menüs gesetzt.")),
      h("div", { class: "actions" },
        button("webmenus-toggle", allowed ? "Eigene Menüs ausschalten" : "Eigene Menüs erlauben",
          () => act("/api/webmenus", { enabled: !allowed })))),
  ];
}

export function notifySection() {
  const on = view.picture.notify === true;
  const status = view.picture.shell?.notifications ?? {};
  const permission = {
    granted: ["Erlaubt", "ok"],
    denied: ["Nicht erlaubt", "failed"],
    unavailable: ["Nicht verfügbar", "failed"],
  }[status.permission] ?? ["Noch nicht abgefragt", "neutral"];
  const lastError = text(status.lastError);
  return [
    card(
      h("ul", { class: "rows" },
        row("notify-on", "Benachrichtigungen", badge(on ? "Ein" : "Aus", "", on ? "ok" : "neutral")),
        row("notify-permission", "Erlaubnis des Systems", badge(permission[0], "", permission[1])),
        lastError ? row("notify-error", `Letzter Fehler: ${lastError}`) : null),
      h("div", { class: "actions" },
        button("notify-toggle", on ? "Benachrichtigungen ausschalten" : "Benachrichtigungen einschalten",
          () => act("/api/notify", { enabled: !on })),
        button("notify-test", "Test-Benachrichtigung senden", async () => {
          if ((await act("/api/notify/test", {})) === null) readState();
        }))),
  ];
}

// The fixed global keys of the desktop; the shell reports whether it could bind them. Where it
// could not, the desktop's own shortcut settings can start the same commands.
const HOTKEYS = [
  [1, "Composer öffnen", COMPOSER_LABEL, "kolm-desktop --composer"],
  [2, "Einstellungen öffnen", "Strg+,", "kolm-desktop --settings"],
];

function hotkeyStatus() {
  const status = view.picture.shell?.hotkeys;
  return status && typeof status === "object" ? status : null;
}

function hotkeyKeys(status) {
  return list(status?.keys).filter((k) => k && typeof k === "object");
}

function inactiveBadge(state, via, message) {
  if (state === "unavailable") return badge("Nicht verfügbar", message, "failed");
  // The desktop has not answered yet.
  if (state === "off") return badge("Nicht eingerichtet", message, "neutral");
  return badge(via === "portal" ? "Nicht vergeben" : "Belegt", message, "failed");
}

function hotkeysCard() {
  const status = hotkeyStatus();
  if (!status) return null;
  const keys = hotkeyKeys(status);
  const state = text(status.state);
  const via = text(status.via);
  const message = text(status.message);
  const missing = [];
  const rows = HOTKEYS.map(([number, purpose, fallback, command]) => {
    const key = keys.find((k) => k.number === number);
    let shown;
    if (!key) {
      shown = badge(state === "unavailable" ? "Nicht verfügbar" : "Nicht eingerichtet", message,
        state === "unavailable" ? "failed" : "neutral");
    } else if (key.active === true) {
      shown = badge("Aktiv", "", "ok");
    } else {
      shown = inactiveBadge(state, via, message);
    }
    if (key?.active !== true && (state === "unavailable" || state === "partial")) missing.push([number, purpose, command]);
    return row(`hotkey:${number}`, purpose, h("kbd", { text: text(key?.label) || fallback }), shown);
  });
  return card(
    h("ul", { class: "rows", "aria-label": "Globale Tastenkürzel" },
      row("hotkeys", "Globale Tastenkürzel, aus jedem Programm"), rows),
    message ? h("p", { class: "note", k: "hotkeys-message", text: capitalise(message) }) : null,
    missing.length
      ? h("ul", { class: "rows commands", "aria-label": "Befehle für eigene Tastenkombinationen" },
        row("hotkey-commands", "Befehle für eigene Tastenkombinationen"),
        missing.map(([number, purpose, command]) => row(`hotkey-command:${number}`, purpose, h("code", { text: command }))))
      : null);
}

// The intro says what the keys do in this session, not what they would do elsewhere.
export function shortcutsIntro() {
  const status = hotkeyStatus();
  const own = "Der eigene Kurzbefehl öffnet den Composer, solange das Fenster von KOLM AI aktiv ist";
  const state = text(status?.state);
  const keys = hotkeyKeys(status);
  if (state === "active") return `${own}; die globalen Tastenkürzel wirken aus jedem Programm.`;
  const working = HOTKEYS.flatMap(([number, purpose, fallback]) => {
    const key = keys.find((k) => k.number === number && k.active === true);
    return key ? [`${text(key.label) || fallback} (${purpose})`] : [];
  });
  if (state === "partial" && working.length) return `${own}; aus jedem Programm wirkt nur ${working.join(", ")}.`;
  if (state === "partial" || state === "unavailable") return `${own}; globale Tastenkürzel aus jedem Programm gibt es hier gerade nicht.`;
  return `${own}.`;
}

export function shortcutsSection() {
  return [
    card(
      h("ul", { class: "rows" }, row("shortcut", "Composer öffnen", h("kbd", { text: composerLabel() }))),
      h("div", { class: "actions" },
        button("shortcut-record", view.recording ? "Tastenkombination drücken" : "Kurzbefehl aufnehmen", () => {
          view.recording = !view.recording;
          render();
        }, { kind: view.recording ? "recording" : "", pressed: view.recording }),
        button("composer-open", "Jetzt öffnen", () => act("/api/composer", {}, { quiet: true, keep: true }),
          { disabled: !windowed(), describedBy: windowed() ? undefined : "composer-open-reason" }),
        windowed() ? null : h("small", { id: "composer-open-reason", class: "hint", text: "Ohne Fenster nicht verfügbar" }))),
    hotkeysCard(),
  ];
}

// The recorder takes the next real key press as the shortcut.
const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta", "OS", "AltGraph", "Super", "Hyper"]);

function keyName(event) {
  const code = event.code ?? "";
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  return event.key.toLowerCase();
}

// While recording: true when the key press was the recorder's, whether it took it or let a
// modifier pass.
export function recordKey(event) {
  if (!view.recording) return false;
  if (MODIFIERS.has(event.key)) return true;
  event.preventDefault();
  event.stopPropagation();
  view.recording = false;
  // Escape alone gives up; it is no shortcut anyone could keep.
  if (event.key === "Escape" && !event.ctrlKey && !event.shiftKey && !event.altKey && !event.metaKey) {
    render();
    return true;
  }
  act("/api/shortcut", {
    key: keyName(event),
    cmd: event.metaKey,
    shift: event.shiftKey,
    alt: event.altKey,
    ctrl: event.ctrlKey,
  });
  render();
  return true;
}
