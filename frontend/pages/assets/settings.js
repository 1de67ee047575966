// The settings page: one picture (the server's state snapshot) drawn into a two-column window.
// The page keeps nothing of its own beyond the picture, the selections and the drafts of its
// forms; every action replaces the picture with the snapshot the server answers.
import { $, call, readInstances, readState, setPage, showError, view } from "./settings/core.js";
import { h, icon, text } from "./settings/elements.js";
import { ENGINES, engineSection, overviewSection } from "./settings/databases.js";
import { extensionSection, generalSection, instancesSection } from "./settings/general.js";
import { sandboxSection, tunnelSection } from "./settings/runtime.js";
import { jobsSection, printerSection } from "./settings/printers.js";
import { foldersSection } from "./settings/folders.js";
import { settingsFileNotice } from "./settings/notice.js";
import { menuSection, notifySection, recordKey, shortcutsIntro, shortcutsSection } from "./settings/app.js";

// Sections whose state changes on its own; shortcuts, since the desktop may answer late.
const POLLED = new Set(["tunnel", "sandbox", "printer", "jobs", "folders", "shortcuts"]);

const NAV = [
  ["Allgemein", [["general", "Allgemein"], ["instances", "Instanzen"], ["extension", "Browser-Extension"]]],
  [
    "Datenbanken",
    [
      ["overview", "Datenbank anbinden"],
      ["sqlite", "SQLite"],
      ["postgres", "PostgreSQL"],
      ["mysql", "MySQL"],
      ["mssql", "MSSQL"],
      ["redis", "Redis"],
      ["supabase", "Supabase"],
    ],
  ],
  ["Laufzeit", [["tunnel", "Tunnel"], ["sandbox", "Sandbox"]]],
  ["Drucker", [["printer", "Konfiguration"], ["jobs", "Aufträge"]]],
  ["Ablage", [["folders", "Ordner"]]],
  ["App", [["menu", "Menü"], ["notify", "Benachrichtigungen"], ["shortcuts", "Kurzbefehle"]]],
];
const LABELS = Object.fromEntries(NAV.flatMap(([, items]) => items));

const SUBTITLES = {
  general: "Wie die App mit deinem Rechner startet.",
  instances: "Die Instanzen, zwischen denen du wechseln kannst.",
  extension: "Die Browser-Extension verbindet Chrome mit deiner Instanz.",
  overview: "Verbinde eine lokale Datenbank mit dem Assistenten deiner Instanz.",
  jobs: "Gedruckte Dokumente und ihr Weg in den Space.",
  printer: "Virtuelle Drucker legen gedruckte Dokumente als PDF in einem Space ab.",
  folders: "Neue Dateien in überwachten Ordnern landen im Space und werden danach entfernt.",
  sandbox: "Eine Sandbox führt Code für den Assistenten deiner Instanz auf diesem Rechner aus.",
  menu: "Die Einträge des App-Menüs und die Menüs der Web-Seite.",
  notify: "Hinweise der App und deiner Instanz.",
};

const SECTIONS = {
  general: generalSection,
  instances: instancesSection,
  extension: extensionSection,
  overview: overviewSection,
  tunnel: tunnelSection,
  sandbox: sandboxSection,
  printer: printerSection,
  jobs: jobsSection,
  folders: foldersSection,
  menu: menuSection,
  notify: notifySection,
  shortcuts: shortcutsSection,
};

function shownSection() {
  return SECTIONS[view.section] || ENGINES[view.section] ? view.section : "shortcuts";
}

// ---- navigation, rendering and focus -------------------------------------------------------

function navigate(section) {
  view.section = section;
  view.recording = false;
  view.spacesAsked = false;
  view.confirming = "";
  showError("");
  view.failure = null;
  const params = new URLSearchParams(window.location.search);
  params.set("section", section);
  history.replaceState(null, "", `?${params}`);
  if (shownSection() === "instances") readInstances();
  syncPolling();
  render();
}

function renderNav(shown) {
  const needle = $("search").value.trim().toLowerCase();
  return NAV.map(([group, items]) => {
    const kept = items.filter(([, label]) => label.toLowerCase().includes(needle));
    if (!kept.length) return null;
    return h("div", { class: "nav-group", role: "group", "aria-label": group },
      h("div", { class: "nav-heading", "aria-hidden": "true", text: group }),
      kept.map(([id, label]) =>
        h("button", {
          type: "button",
          class: "nav-item",
          k: `nav:${id}`,
          "data-section": id,
          "aria-current": id === shown ? "page" : undefined,
          onclick: () => navigate(id),
        }, icon(id), h("span", { text: label }))));
  });
}

// Replaces the navigation and the panel, and gives the focus back to the element with the same
// key; a focused field keeps what it holds and where its caret is.
function render() {
  const shown = shownSection();
  const active = document.activeElement;
  const key = active?.dataset?.k;
  const fieldState = key && "value" in active && active.tagName !== "BUTTON"
    ? { value: active.value, start: active.selectionStart ?? null, end: active.selectionEnd ?? null }
    : null;
  const scrolls = new Map([...document.querySelectorAll(".log")].map((el) => [
    el.dataset.k,
    el.scrollHeight - el.scrollTop - el.clientHeight < 4 ? Infinity : el.scrollTop,
  ]));

  $("title").textContent = ENGINES[shown]?.title ?? LABELS[shown];
  let subtitle = SUBTITLES[shown] ?? "";
  if (shown === "shortcuts") subtitle = shortcutsIntro();
  if (shown === "tunnel") {
    subtitle = "Expose macht einen lokalen Port über den Hub erreichbar; Connect öffnet einen Tunnel, den jemand anderes freigegeben hat, auf diesem Rechner.";
    const endpoint = text(view.picture.endpoint);
    if (endpoint) subtitle += ` Verbunden mit ${endpoint}.`;
  }
  $("subtitle").textContent = subtitle;
  $("nav").replaceChildren(...renderNav(shown).filter(Boolean));
  const panel = $("panel");
  panel.dataset.section = shown;
  panel.replaceChildren(...[settingsFileNotice(), ...(SECTIONS[shown] ?? engineSection)(shown)].filter(Boolean));

  placeFailure(panel);

  for (const el of document.querySelectorAll(".log")) {
    const at = scrolls.get(el.dataset.k);
    el.scrollTop = at === undefined || at === Infinity ? el.scrollHeight : at;
  }
  if (key && !document.activeElement?.dataset?.k) {
    const again = [...document.querySelectorAll("[data-k]")].find((el) => el.dataset.k === key);
    if (again && !again.hidden && !again.disabled) {
      if (fieldState && again.value !== fieldState.value) again.value = fieldState.value;
      again.focus({ preventScroll: true });
      if (fieldState && fieldState.start !== null) {
        try {
          again.setSelectionRange(fieldState.start, fieldState.end);
        } catch {
          // fields without a caret
        }
      }
    }
  }
}

// A failed action's message goes beside the control it came from, inside the control's row,
// group or field so that lists keep only their items. Gone with the control, it goes to the
// error line.
function placeFailure(panel) {
  const failure = view.failure;
  if (!failure) return;
  const at = [...panel.querySelectorAll("[data-k]")].find((el) => el.dataset.k === failure.at);
  if (!at) {
    view.failure = null;
    showError(failure.text);
    return;
  }
  // Announced once; the polled sections draw it again every few seconds.
  const message = h("span", { class: "action-error", role: failure.announced ? undefined : "alert", text: failure.text });
  failure.announced = true;
  const holder = at.closest(".row-end, .actions, .field, .row-actions");
  if (holder) holder.append(message);
  else at.after(message);
}

let poller = 0;
function syncPolling() {
  const wanted = POLLED.has(shownSection());
  if (wanted && !poller) poller = setInterval(readState, 2000);
  if (!wanted && poller) {
    clearInterval(poller);
    poller = 0;
  }
}

// Arrow keys move through the navigation; the recorder takes the next real key press.
document.addEventListener("keydown", (event) => {
  if (recordKey(event)) return;
  const item = event.target.closest?.(".nav-item");
  if (!item) return;
  const items = [...document.querySelectorAll(".nav-item")];
  const at = items.indexOf(item);
  const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 }[event.key];
  if (to === undefined) return;
  event.preventDefault();
  items[Math.max(0, Math.min(items.length - 1, to))].focus();
}, true);

$("search").addEventListener("input", render);
$("close").addEventListener("click", () => {
  call("/api/close", {}).catch(() => {});
});

setPage(render, navigate);
render();
syncPolling();
if (shownSection() === "instances") readInstances();
await readState();
