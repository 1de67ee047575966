// The databases: an overview of the engines and one page per engine with its connections.
import { act, navigate, render, view } from "./core.js";
import { badge, button, card, draft, emptyRow, h, icon, input, removeButton, stateStatus, text } from "./elements.js";
import { doctorPanel } from "./doctor.js";

export const ENGINES = {
  sqlite: {
    title: "SQLite",
    fields: ["path"],
    text: "Nutzt dieselben Einstellungen wie „kolm sqlite-connector“; die App prüft die Verbindung, indem sie die Datei direkt öffnet.",
  },
  postgres: {
    title: "PostgreSQL",
    fields: ["host", "port", "user", "password", "database", "sslMode"],
    text: "Nutzt dieselben Einstellungen wie „kolm postgres-connector“; die App prüft die Verbindung, indem sich der Treiber direkt verbindet.",
  },
  mysql: {
    title: "MySQL",
    fields: ["host", "port", "user", "password", "database"],
    text: "MySQL und MariaDB nutzen denselben Treiber wie „kolm mysql-connector“.",
  },
  mssql: {
    title: "MSSQL",
    fields: ["host", "port", "user", "password", "database", "encrypt"],
    text: "Nutzt dieselben Einstellungen wie „kolm mssql-connector“ für SQL Server; die App prüft die Verbindung, indem sich der Treiber direkt verbindet.",
  },
  redis: {
    title: "Redis",
    fields: ["host", "port", "password", "db"],
    text: "Nutzt dieselben Einstellungen wie „kolm redis-connector“; die App prüft die Verbindung mit einem Ping.",
  },
  supabase: {
    title: "Supabase",
    fields: ["url", "apiKey"],
    text: "Nutzt dieselben Einstellungen wie „kolm supabase-connector“; die App prüft den lokalen Auth-Endpunkt statt der Kolm API.",
  },
};

const FIELDS = {
  path: { label: "Datei", pick: false },
  url: { label: "Projekt-URL" },
  apiKey: { label: "API-Key", secret: "hasApiKey" },
  host: { label: "Host", hint: "Standard localhost" },
  port: { label: "Port", mode: "numeric" },
  user: { label: "Benutzer" },
  password: { label: "Passwort", secret: "hasPassword", hint: "Leer lassen, um das gespeicherte zu behalten" },
  database: { label: "Datenbank" },
  db: { label: "Datenbanknummer", hint: "Redis SELECT", mode: "numeric" },
  sslMode: { label: "SSL-Modus", placeholder: "disable" },
  encrypt: { label: "Verschlüsselung", placeholder: "disable" },
};

function profilesOf(section) {
  const all = Object.values(view.picture.profiles ?? {}).filter((p) => p && typeof p === "object");
  return all.filter((p) => p.engine === section || (section === "mysql" && p.engine === "mariadb"));
}

// The connector's note the Part fixes: an "ok" profile without it is reachable, but the
// hub's assistant does not see it (no tool, no key, key refused, not signed in).
export const assistantSees = (p) => /(^|· )MCP aktiv$/.test(text(p?.detail));

export const UNSEEN = "Assistent sieht sie noch nicht";

function profileStatus(p) {
  return stateStatus(p, "", { warning: p?.state === "ok" && !assistantSees(p) ? UNSEEN : "" });
}

// Only profiles the assistant sees count as connected; the card names the others.
function engineCard(id, engine) {
  const profiles = profilesOf(id);
  const seen = profiles.filter((p) => p.state === "ok" && assistantSees(p));
  const unseen = profiles.filter((p) => p.state === "ok" && !assistantSees(p));
  const failed = profiles.filter((p) => p.state === "failed");
  const names = (list) => list.map((p) => text(p.name) || engine.title).join(", ");
  const shown = seen.length
    ? badge(`${seen.length} verbunden`, "", "ok")
    : unseen.length
      ? badge("Ohne Assistent", "", "warn")
      : failed.length
        ? badge("Status fehlgeschlagen", "", "failed")
        : badge("Nicht verbunden", "", "neutral");
  return h("button", { type: "button", class: "engine-card", k: `card:${id}`, onclick: () => navigate(id) },
    icon(id), h("span", { class: "engine-title", text: engine.title }), shown,
    unseen.length
      ? h("span", { class: "engine-note" }, icon("warning"), h("span", { text: `Ohne Assistent: ${names(unseen)}` }))
      : null,
    failed.length ? h("span", { class: "engine-note", text: `Fehlgeschlagen: ${names(failed)}` }) : null);
}

export function overviewSection() {
  const cards = Object.entries(ENGINES).map(([id, engine]) => engineCard(id, engine));
  return [h("div", { class: "engine-grid" }, cards), doctorPanel()];
}

export function engineSection(section) {
  const engine = ENGINES[section];
  const profiles = profilesOf(section);
  if (view.selectedProfile && !profiles.some((p) => p.id === view.selectedProfile)) view.selectedProfile = "";
  const selected = profiles.find((p) => p.id === view.selectedProfile) ?? null;
  const values = draft(section, `${view.selectedProfile}#${view.generation}`, () => {
    const v = { name: text(selected?.name) };
    for (const f of engine.fields) v[f] = FIELDS[f].secret ? "" : text(selected?.[f]);
    return v;
  });
  const ok = selected?.state === "ok";

  const items = profiles.map((p) =>
    h("li", {},
      h("button", {
        type: "button",
        class: "pick-row",
        k: `profile:${p.id}`,
        "aria-pressed": String(p.id === view.selectedProfile),
        onclick: () => {
          view.selectedProfile = p.id;
          render();
        },
      }, h("span", { class: "row-main", text: text(p.name) || engine.title }), profileStatus(p))));

  const fields = [input(values, "name", `${section}-name`, { label: "Name", placeholder: "Produktion" })];
  for (const f of engine.fields) {
    const field = FIELDS[f];
    const hasSecret = field.secret && selected?.[field.secret] === true;
    fields.push(input(values, f, `${section}-${f}`, {
      ...field,
      type: field.secret ? "password" : "text",
      placeholder: field.secret ? (hasSecret ? "gespeichert" : undefined) : field.placeholder,
    }));
  }

  const connect = () => {
    const body = { id: view.selectedProfile, engine: selected?.engine === "mariadb" ? "mariadb" : section };
    body.name = text(values.name).trim();
    for (const f of engine.fields) body[f] = text(values[f]).trim();
    act("/api/databases/connect", body, {
      at: "connect",
      after: () => {
        const now = profilesOf(section);
        const same = now.filter((p) => p.name === body.name);
        view.selectedProfile = (same.at(-1) ?? now.at(-1))?.id ?? "";
        view.generation++;
      },
    });
  };

  return [
    h("p", { class: "lead", text: engine.text }),
    card(
      h("ul", { class: "rows", "aria-label": "Verbindungen" }, items.length ? items : emptyRow("Noch keine Verbindung.")),
      h("div", { class: "row-actions" },
        button("new-profile", "Weitere Verbindung", () => {
          view.selectedProfile = "";
          render();
        }, { kind: "link" }))),
    card(
      h("form", { class: "form", onsubmit: (e) => { e.preventDefault(); if (!ok) connect(); } }, fields,
        h("div", { class: "actions" },
          h("button", { type: "submit", class: "btn primary", k: "connect", hidden: ok, text: "Verbinden" }),
          button("disconnect", "Trennen", () => act("/api/databases/disconnect", { engine: view.selectedProfile }), { hidden: !ok }),
          selected
            ? removeButton(`profile-remove:${selected.id}`, `Verbindung ${text(selected.name) || engine.title}`,
                (at) => act("/api/databases/remove", { id: selected.id }, { at }))
            : null,
          selected ? profileStatus(selected) : stateStatus(null)))),
  ];
}
