// Small builders shared by the sections; every outside text goes in as text, never as markup.
import { call, failAt, render, view } from "./core.js";
import { ICONS } from "./icons.js";

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") el.className = value;
    else if (name === "text") el.textContent = value;
    else if (name.startsWith("on")) el.addEventListener(name.slice(2), value);
    else if (name === "k") el.dataset.k = value;
    else el.setAttribute(name, value === true ? "" : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return el;
}

export function icon(name) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
  path.setAttribute("d", ICONS[name] ?? ICONS.general);
  svg.append(path);
  return svg;
}

export const text = (value) => (typeof value === "string" ? value : value == null ? "" : String(value));

export const list = (value) => (Array.isArray(value) ? value : []);

export function tone(state) {
  return state === "ok" ? "ok" : state === "failed" ? "failed" : "neutral";
}

// The last line a child wrote, trimmed; empty without output.
export function lastLine(log) {
  const lines = text(log).split("\n").map((l) => l.trim()).filter(Boolean);
  return lines.at(-1) ?? "";
}

// The status as the user needs it at a glance: the badge (the tooltip keeps label and detail),
// the detail as visible text, and for an "ok" that is not yet what it seems a warning mark with
// an icon and its wording.
export function status(label, detail, toneName, { warning = "", fallback = "" } = {}) {
  const more = text(detail);
  return h("span", { class: "status" },
    badge(text(label) || fallback, more, warning ? "warn" : toneName),
    warning ? h("span", { class: "status-warning" }, icon("warning"), h("span", { text: warning })) : null,
    more ? h("span", { class: "status-detail", text: more }) : null);
}

export const stateStatus = (rec, fallback, options = {}) =>
  status(text(rec?.label) || fallback || "", rec?.detail, tone(rec?.state), options);

// Whether the running mode can show a window (the picker, the composer); unknown counts as yes.
export const windowed = () => view.picture.shell?.windowed !== false;
export const NO_WINDOW = "Ohne Fenster nicht verfügbar: Pfad eintippen";

// "Entfernen" that asks first: the question, the confirming button and "Abbrechen" replace it.
// "Abbrechen" takes the key of the first button, so the focus stays on the harmless choice.
export function removeButton(k, what, remove) {
  if (view.confirming !== k) {
    return button(k, "Entfernen", () => {
      view.confirming = k;
      render();
    }, { name: `${what} entfernen` });
  }
  return h("span", { class: "confirm", role: "group", "aria-label": `${what} entfernen?` },
    h("span", { class: "confirm-question", text: "Wirklich entfernen?" }),
    button(`${k}:confirm`, "Entfernen", () => {
      view.confirming = "";
      remove(k);
    }, { kind: "danger", name: `${what} endgültig entfernen` }),
    button(k, "Abbrechen", () => {
      view.confirming = "";
      render();
    }));
}

// A status badge: colour from `toneName`, text the label (or "Nicht verbunden"), tooltip label
// and detail.
export function badge(label, detail, toneName) {
  const shown = text(label) || "Nicht verbunden";
  const more = text(detail);
  return h("span", { class: `badge ${toneName}`, title: more ? `${shown}. ${more}` : shown, text: shown });
}

export const stateBadge = (rec, fallback) =>
  badge(text(rec?.label) || fallback || "", rec?.detail, tone(rec?.state));

export function button(k, label, onclick, { kind = "", hidden = false, disabled = false, name, pressed, describedBy } = {}) {
  return h("button", {
    type: "button",
    class: `btn ${kind}`.trim(),
    k,
    hidden,
    disabled,
    "aria-label": name,
    "aria-describedby": describedBy,
    "aria-pressed": pressed === undefined ? undefined : String(pressed),
    onclick,
    text: label,
  });
}

// The draft of one form: reloaded from `load()` whenever `source` changes, otherwise kept as typed.
export function draft(name, source, load) {
  const d = view.drafts[name];
  if (d && d.source === source) return d.values;
  view.drafts[name] = { source, values: load() };
  return view.drafts[name].values;
}

export function input(values, key, id, { label, type = "text", placeholder, hint, mode, pick }) {
  const canPick = pick !== undefined && windowed();
  if (pick !== undefined && !canPick) hint = hint ? `${hint} · ${NO_WINDOW}` : NO_WINDOW;
  const hintId = hint ? `${id}-hint` : undefined;
  const field = h("input", {
    id,
    k: id,
    type,
    placeholder,
    inputmode: mode,
    "aria-describedby": hintId,
    autocomplete: type === "password" ? "new-password" : "off",
    spellcheck: "false",
    oninput: (event) => {
      values[key] = event.target.value;
    },
  });
  field.value = text(values[key]);
  const control = pick === undefined
    ? field
    : h("div", { class: "with-button" }, field,
        button(`${id}-pick`, "Wählen", () => pickPath(values, key, pick, `${id}-pick`),
          { name: `${label} wählen`, disabled: !canPick, describedBy: canPick ? undefined : hintId }));
  return h("div", { class: "field" },
    h("label", { for: id, text: label }),
    control,
    hint ? h("small", { id: hintId, class: "hint", text: hint }) : null);
}

export function select(values, key, id, label, options, { onchange, hidden = false, hint } = {}) {
  const hintId = hint ? `${id}-hint` : undefined;
  const el = h("select", {
    id,
    k: id,
    "aria-describedby": hintId,
    onchange: (event) => {
      values[key] = event.target.value;
      onchange?.();
    },
  }, options.map(([value, shown]) => h("option", { value, text: shown })));
  el.value = text(values[key]);
  return h("div", { class: "field", hidden }, h("label", { for: id, text: label }), el,
    hint ? h("small", { id: hintId, class: "hint", text: hint }) : null);
}

export function row(k, main, ...end) {
  return h("li", { class: "row", k }, h("span", { class: "row-main" }, main), h("span", { class: "row-end" }, ...end));
}

export function emptyRow(message) {
  return h("li", { class: "row empty", text: message });
}

export function card(...children) {
  return h("div", { class: "card" }, ...children);
}

// A named region, since a bare pre may carry no name; not a live log, as every poll draws it anew.
export function logBox(k, content, label) {
  const shown = text(content);
  return h("pre", {
    class: shown ? "log" : "log empty",
    k,
    tabindex: "0",
    role: "region",
    "aria-label": label,
    text: shown || "Noch keine Ausgabe.",
  });
}

async function pickPath(values, key, directories, at) {
  try {
    const answer = await call("/api/pick", { directories });
    if (answer && typeof answer.path === "string" && answer.path !== "") {
      values[key] = answer.path;
      render();
    }
  } catch (failure) {
    // A cancelled pick answers an empty path; a failed one says why beside the button.
    failAt(at, failure.message);
  }
}
