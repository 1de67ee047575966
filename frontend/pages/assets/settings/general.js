// The general group: start with the login, the instances and the browser extension.
import { act, call, readInstances, showError, view } from "./core.js";
import { button, card, draft, emptyRow, h, input, list, row, stateBadge, text } from "./elements.js";

function faviconOf(address) {
  try {
    const url = new URL("/favicon.ico", address);
    return url.protocol === "http:" || url.protocol === "https:" ? url.href : "";
  } catch {
    return "";
  }
}

async function instanceAction(body) {
  let failed = false;
  try {
    await call("/api/instances", body);
    showError("");
  } catch (failure) {
    failed = true;
    showError(failure.message);
  }
  return failed;
}

export function instancesSection() {
  const data = view.instances;
  const values = draft("instances", "", () => ({ url: "" }));
  const current = text(data?.endpoint);
  const addresses = list(data?.instances).map(text);
  const after = async (body, onDone) => {
    const failed = await instanceAction(body);
    if (!failed) onDone?.();
    await readInstances();
  };
  const sidebar = h("input", {
    type: "checkbox",
    id: "instances-sidebar",
    k: "instances-sidebar",
    onchange: (e) => after({ action: "sidebar", enabled: e.target.checked }),
  });
  sidebar.checked = data?.sidebar === true;

  const rows = addresses.map((address) => {
    const src = faviconOf(address);
    const favicon = src
      ? h("img", { class: "favicon", src, alt: "", width: "16", height: "16", referrerpolicy: "no-referrer", onerror: (e) => { e.target.style.visibility = "hidden"; } })
      : h("span", { class: "favicon" });
    const active = address === current;
    return row(`instance:${address}`, h("span", { class: "instance" }, favicon, h("span", { text: address })),
      active
        ? button(`instance-active:${address}`, "Aktiv", null, { disabled: true })
        : button(`instance-switch:${address}`, "Öffnen", () => after({ action: "switch", url: address }),
            { name: `${address} öffnen` }),
      active ? null : button(`instance-remove:${address}`, "Entfernen", () => after({ action: "remove", url: address }),
        { name: `${address} entfernen` }));
  });

  return [
    card(h("label", { class: "check" }, sidebar, h("span", { text: "Instanzleiste anzeigen" }))),
    card(h("ul", { class: "rows", "aria-label": "Instanzen" }, rows.length ? rows : emptyRow("Keine Instanz gespeichert."))),
    card(h("form", {
      class: "form inline",
      onsubmit: (e) => {
        e.preventDefault();
        after({ action: "add", url: text(values.url).trim() }, () => {
          values.url = "";
        });
      },
    },
      input(values, "url", "instance-url", { label: "Neue Instanz", placeholder: "https://…" }),
      h("div", { class: "actions" }, h("button", { type: "submit", class: "btn primary", k: "instance-add", text: "Hinzufügen" })))),
  ];
}

export function generalSection() {
  const on = view.picture.launchAtLogin === true;
  const note = text(view.picture.launchNote);
  return [
    card(h("ul", { class: "rows" },
      row("launch", "Mit der Anmeldung starten",
        h("span", { class: `badge ${on ? "ok" : "neutral"}`, title: note || undefined, text: on ? "Startet mit" : "Startet nicht mit" }))),
      h("div", { class: "actions" },
        button("launch-toggle", on ? "Automatischen Start ausschalten" : "Automatischen Start einschalten",
          () => act("/api/launch", { enabled: !on })))),
  ];
}

export function extensionSection() {
  const ext = view.picture.extension ?? {};
  const version = text(ext.version);
  return [
    card(
      h("ul", { class: "rows" },
        version ? row("ext-version", `Version ${version}`) : null,
        row("ext-endpoint", text(ext.endpoint) || text(view.picture.endpoint) || "Keine Instanz verbunden", stateBadge(ext))),
      h("p", {
        class: "note",
        text: "Chrome übernimmt die Extension beim nächsten Start. Einen eigenen API-Key braucht sie nicht: sie nutzt die Anmeldung deiner Instanz.",
      }),
      h("div", { class: "actions" },
        button("ext-install", "In Chrome installieren", () => act("/api/extension/install", {}), { kind: "primary" }),
        button("ext-open", "Ordner zeigen", () => act("/api/extension/open", {}, { keep: true })),
        button("ext-remove", "Entfernen", () => act("/api/extension/remove", {})))),
  ];
}
