// The settings page: one picture (the server's state snapshot) drawn into a two-column window.
// The page keeps nothing of its own beyond the picture, the selections and the drafts of its
// forms; every action replaces the picture with the snapshot the server answers.
const query = new URLSearchParams(window.location.search);
const token = query.get("token") ?? "";

const FAILED = "Das hat nicht geklappt.";
const COMPOSER_LABEL = "Umschalt+Strg+J";
const POLLED = new Set(["tunnel", "sandbox", "printer", "jobs", "folders"]);

const ENGINES = {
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
  shortcuts: "Der Kurzbefehl öffnet den Composer von überall.",
};

// Line icons, 24×24, drawn with the text colour.
const ICONS = {
  general: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6Z M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z",
  instances: "M3 5h18v14H3z M3 9h18 M8 9v10",
  extension: "M10 3h4v3a2 2 0 1 0 4 0V3h3v7h-3a2 2 0 1 0 0 4h3v7h-7v-3a2 2 0 1 0-4 0v3H3V3h7Z",
  overview: "M12 3c4.4 0 8 1.3 8 3s-3.6 3-8 3-8-1.3-8-3 3.6-3 8-3Z M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6 M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3",
  sqlite: "M6 3h9l4 4v14H6z M15 3v4h4 M9 12h7 M9 16h7",
  postgres: "M12 4c4.4 0 8 1.1 8 2.5S16.4 9 12 9 4 7.9 4 6.5 7.6 4 12 4Z M4 6.5v11C4 18.9 7.6 20 12 20s8-1.1 8-2.5v-11 M4 12c0 1.4 3.6 2.5 8 2.5s8-1.1 8-2.5",
  mysql: "M4 7h16v4H4z M4 13h16v4H4z M7 9h.01 M7 15h.01",
  mssql: "M5 4h14v16H5z M5 9h14 M5 14h14 M9 4v16",
  redis: "M12 4 3 8l9 4 9-4-9-4Z M3 12l9 4 9-4 M3 16l9 4 9-4",
  supabase: "M13 3 5 14h7l-1 7 8-11h-7l1-7Z",
  tunnel: "M3 20V11a9 9 0 0 1 18 0v9 M7 20v-8a5 5 0 0 1 10 0v8",
  sandbox: "M4 7l8-4 8 4v10l-8 4-8-4z M4 7l8 4 8-4 M12 11v10",
  printer: "M7 8V3h10v5 M5 8h14a2 2 0 0 1 2 2v6h-4 M7 16H3v-6a2 2 0 0 1 2-2 M7 13h10v8H7z",
  jobs: "M8 6h12 M8 12h12 M8 18h12 M4 6h.01 M4 12h.01 M4 18h.01",
  folders: "M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z",
  menu: "M4 6h16 M4 12h16 M4 18h10",
  notify: "M6 16V11a6 6 0 1 1 12 0v5l2 2H4l2-2Z M10 20a2 2 0 0 0 4 0",
  shortcuts: "M3 7h18v11H3z M7 11h.01 M11 11h.01 M15 11h.01 M8 15h8",
};

// What the page shows and remembers between renders.
const view = {
  picture: { profiles: {}, tunnel: {}, sandbox: {}, shortcut: {} },
  section: query.get("section") || "overview",
  selectedProfile: "",
  selectedTunnel: "",
  recording: false,
  spacesBusy: false,
  spacesAsked: false,
  instances: null,
  drafts: {},
  generation: 0,
  busy: new Set(),
};

const $ = (id) => document.getElementById(id);
const errorLine = $("error");

// ---- talking to the server -----------------------------------------------------------------

async function call(route, body, method = "POST") {
  const init = { method, headers: { "X-Kolm-Token": token }, cache: "no-store" };
  if (method === "POST") {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body ?? {});
  }
  let response;
  try {
    response = await fetch(route, init);
  } catch {
    throw new Error(FAILED);
  }
  const answer = await response.json().catch(() => null);
  if (!response.ok) {
    const text = answer && typeof answer.error === "string" ? answer.error : "";
    throw new Error(text || FAILED);
  }
  return answer;
}

function isPicture(answer) {
  return answer !== null && typeof answer === "object" && !Array.isArray(answer);
}

function showError(text) {
  errorLine.textContent = text;
}

// Runs one action: on success the picture is replaced (when the answer is one) and the error
// line cleared; on failure the message goes to the error line unless the action is quiet.
async function act(route, body, { quiet = false, keep = false, after } = {}) {
  if (view.busy.has(route)) return null;
  view.busy.add(route);
  try {
    const answer = await call(route, body);
    if (!keep && isPicture(answer)) view.picture = answer;
    showError("");
    after?.(answer);
    render();
    return answer;
  } catch (failure) {
    if (!quiet) showError(failure.message);
    return null;
  } finally {
    view.busy.delete(route);
  }
}

let reading = false;
async function readState() {
  if (reading) return;
  reading = true;
  try {
    const answer = await call("/api/state", null, "GET");
    if (isPicture(answer)) {
      view.picture = answer;
      render();
    }
  } catch {
    // a failed read leaves the picture as it was
  } finally {
    reading = false;
  }
}

async function readInstances() {
  try {
    view.instances = await call("/api/instances", null, "GET");
  } catch (failure) {
    view.instances = null;
    showError(failure.message === FAILED ? "Instanzen konnten nicht geladen werden." : failure.message);
  }
  render();
}

// ---- small builders; every outside text goes in as text, never as markup ---------------------

function h(tag, attrs = {}, ...children) {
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

function icon(name) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", "icon");
  const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
  path.setAttribute("d", ICONS[name] ?? ICONS.general);
  svg.append(path);
  return svg;
}

const text = (value) => (typeof value === "string" ? value : value == null ? "" : String(value));

function tone(state) {
  return state === "ok" ? "ok" : state === "failed" ? "failed" : "neutral";
}

// A status badge: colour from `toneName`, text the label (or "Nicht verbunden"), tooltip label
// and detail.
function badge(label, detail, toneName) {
  const shown = text(label) || "Nicht verbunden";
  const more = text(detail);
  return h("span", { class: `badge ${toneName}`, title: more ? `${shown}. ${more}` : shown, text: shown });
}

const stateBadge = (rec, fallback) =>
  badge(text(rec?.label) || fallback || "", rec?.detail, tone(rec?.state));

function button(k, label, onclick, { kind = "", hidden = false, disabled = false, name } = {}) {
  return h("button", {
    type: "button",
    class: `btn ${kind}`.trim(),
    k,
    hidden,
    disabled,
    "aria-label": name,
    onclick,
    text: label,
  });
}

// The draft of one form: reloaded from `load()` whenever `source` changes, otherwise kept as typed.
function draft(name, source, load) {
  const d = view.drafts[name];
  if (d && d.source === source) return d.values;
  view.drafts[name] = { source, values: load() };
  return view.drafts[name].values;
}

function input(values, key, id, { label, type = "text", placeholder, hint, mode, pick }) {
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
        button(`${id}-pick`, "Wählen", () => pickPath(values, key, pick), { name: `${label} wählen` }));
  return h("div", { class: "field" },
    h("label", { for: id, text: label }),
    control,
    hint ? h("small", { id: hintId, class: "hint", text: hint }) : null);
}

function select(values, key, id, label, options, { onchange, hidden = false } = {}) {
  const el = h("select", {
    id,
    k: id,
    onchange: (event) => {
      values[key] = event.target.value;
      onchange?.();
    },
  }, options.map(([value, shown]) => h("option", { value, text: shown })));
  el.value = text(values[key]);
  return h("div", { class: "field", hidden }, h("label", { for: id, text: label }), el);
}

function row(k, main, ...end) {
  return h("li", { class: "row", k }, h("span", { class: "row-main" }, main), h("span", { class: "row-end" }, ...end));
}

function emptyRow(message) {
  return h("li", { class: "row empty", text: message });
}

function card(...children) {
  return h("div", { class: "card" }, ...children);
}

function logBox(k, content, label) {
  return h("pre", { class: "log", k, tabindex: "0", "aria-label": label, text: text(content) });
}

async function pickPath(values, key, directories) {
  try {
    const answer = await call("/api/pick", { directories });
    if (answer && typeof answer.path === "string" && answer.path !== "") {
      values[key] = answer.path;
      render();
    }
  } catch {
    // a cancelled or failed pick changes nothing
  }
}

// ---- sections ------------------------------------------------------------------------------

const list = (value) => (Array.isArray(value) ? value : []);

function profilesOf(section) {
  const all = Object.values(view.picture.profiles ?? {}).filter((p) => p && typeof p === "object");
  return all.filter((p) => p.engine === section || (section === "mysql" && p.engine === "mariadb"));
}

function overviewSection() {
  const cards = Object.entries(ENGINES).map(([id, engine]) => {
    const profiles = profilesOf(id);
    const ok = profiles.filter((p) => p.state === "ok").length;
    const shown = ok >= 1
      ? badge(`${ok} verbunden`, "", "ok")
      : profiles.some((p) => p.state === "failed")
        ? badge("Status fehlgeschlagen", "", "failed")
        : badge("Nicht verbunden", "", "neutral");
    return h("button", { type: "button", class: "engine-card", k: `card:${id}`, onclick: () => navigate(id) },
      icon(id), h("span", { class: "engine-title", text: engine.title }), shown);
  });
  return [h("div", { class: "engine-grid" }, cards)];
}

function engineSection(section) {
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
      }, h("span", { class: "row-main", text: text(p.name) || engine.title }), stateBadge(p))));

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
          stateBadge(selected)))),
  ];
}

function tunnelLine(t) {
  const kind = t.mode === "connect" ? "Connect" : t.public ? "Expose öffentlich" : "Expose privat";
  return `${text(t.name) || "Tunnel"} · ${kind} · Port ${text(t.port)}`;
}

function tunnelSection() {
  const tunnels = list(view.picture.tunnels);
  if (view.selectedTunnel && !tunnels.some((t) => t.id === view.selectedTunnel)) view.selectedTunnel = "";
  const selected = tunnels.find((t) => t.id === view.selectedTunnel) ?? null;
  const values = draft("tunnel", `${view.selectedTunnel}#${view.generation}`, () => ({
    name: text(selected?.name),
    mode: selected?.mode === "connect" ? "connect" : "expose",
    public: selected?.public ? "public" : "private",
    port: text(selected?.port),
    tunnelId: text(selected?.tunnelId),
  }));
  const running = selected?.running === true;

  const items = tunnels.map((t) =>
    h("li", {},
      h("button", {
        type: "button",
        class: "pick-row",
        k: `tunnel:${t.id}`,
        "aria-pressed": String(t.id === view.selectedTunnel),
        onclick: () => {
          view.selectedTunnel = t.id;
          render();
        },
      }, h("span", { class: "row-main", text: tunnelLine(t) }), badge(t.label, text(t.url) || t.detail, tone(t.state)))));

  const start = () => {
    const body = {
      id: view.selectedTunnel,
      name: text(values.name).trim(),
      mode: values.mode,
      public: values.mode === "expose" && values.public === "public",
      port: text(values.port).trim(),
      tunnelId: text(values.tunnelId).trim(),
    };
    act("/api/tunnel/start", body, {
      after: () => {
        const now = list(view.picture.tunnels);
        const keep = body.id && now.find((t) => t.id === body.id);
        const byPort = now.filter((t) => text(t.port) === body.port).at(-1);
        view.selectedTunnel = (keep || byPort || now.at(-1))?.id ?? "";
        view.generation++;
      },
    });
  };
  const idHint = values.mode === "connect"
    ? "Die ID des Tunnels, den du lokal öffnen willst"
    : "Optional: eine feste Tunnel-ID beim Hub";

  return [
    card(
      h("ul", { class: "rows", "aria-label": "Tunnel" }, items.length ? items : emptyRow("Noch kein Tunnel.")),
      h("div", { class: "row-actions" },
        button("new-tunnel", "Weiterer Tunnel", () => {
          view.selectedTunnel = "";
          render();
        }, { kind: "link" }))),
    card(
      h("form", { class: "form", onsubmit: (e) => { e.preventDefault(); if (!running) start(); } },
        input(values, "name", "tunnel-name", { label: "Name", placeholder: "Entwicklung" }),
        select(values, "mode", "tunnel-mode", "Art", [["expose", "Expose"], ["connect", "Connect"]], { onchange: render }),
        select(values, "public", "tunnel-public", "Sichtbarkeit", [["private", "Privat"], ["public", "Öffentlich"]],
          { hidden: values.mode === "connect" }),
        input(values, "port", "tunnel-port", { label: "Lokaler Port", placeholder: "8080", mode: "numeric" }),
        input(values, "tunnelId", "tunnel-id", { label: "Tunnel-ID", hint: idHint }),
        h("div", { class: "actions" },
          h("button", { type: "submit", class: "btn primary", k: "tunnel-start", hidden: running, text: "Tunnel starten" }),
          button("tunnel-stop", "Stoppen", () => act("/api/tunnel/stop", { id: view.selectedTunnel }, { quiet: true }),
            { hidden: !running }),
          stateBadge(selected, "Nicht gestartet"))),
      logBox("tunnel-log", selected?.log, "Ausgabe des Tunnels")),
  ];
}

function sandboxSection() {
  const sb = view.picture.sandbox ?? {};
  const values = draft("sandbox", `${text(sb.mode)}|${text(sb.workspace)}#${view.generation}`, () => ({
    mode: sb.mode === "python-safe" ? "python-safe" : "full",
    workspace: text(sb.workspace),
  }));
  return [
    card(
      h("form", {
        class: "form",
        onsubmit: (e) => {
          e.preventDefault();
          act("/api/sandbox/start", { mode: values.mode || "full", workspace: text(values.workspace).trim() });
        },
      },
        select(values, "mode", "sandbox-mode", "Art", [["full", "Sandbox"], ["python-safe", "Nur Python"]]),
        input(values, "workspace", "sandbox-workspace", { label: "Arbeitsordner", pick: true }),
        h("div", { class: "actions" },
          h("button", { type: "submit", class: "btn primary", k: "sandbox-start", text: "Sandbox starten" }),
          button("sandbox-stop", "Stoppen", () => act("/api/sandbox/stop", {}, { quiet: true })),
          badge(text(sb.label) || "Nicht gestartet", sb.detail, tone(sb.state)))),
      logBox("sandbox-log", sb.log, "Ausgabe der Sandbox")),
  ];
}

// Asks the hub for the spaces once per visit while none are known.
function ensureSpaces() {
  if (view.picture.spaces != null || view.spacesBusy || view.spacesAsked) return;
  view.spacesBusy = true;
  view.spacesAsked = true;
  act("/api/spaces", {}).finally(() => {
    view.spacesBusy = false;
  });
}

function spaceSelect(values, id, label) {
  const spaces = list(view.picture.spaces).filter((s) => s && typeof s === "object");
  if (!spaces.some((s) => s.id === values.spaceId)) values.spaceId = text(spaces[0]?.id);
  const options = spaces.map((s) => [text(s.id), text(s.name)]);
  return select(values, "spaceId", id, label, options);
}

function chosenSpace(values) {
  const space = list(view.picture.spaces).find((s) => s?.id === values.spaceId);
  return { spaceId: text(values.spaceId), spaceName: text(space?.name) };
}

function printerSection() {
  ensureSpaces();
  const values = draft("printer", "", () => ({ name: "", spaceId: "" }));
  const printers = list(view.picture.printers);
  return [
    card(h("ul", { class: "rows", "aria-label": "Drucker" },
      printers.length
        ? printers.map((p) => row(`printer:${p.id}`, `${text(p.name)} · ${text(p.spaceName) || "Space"}`, stateBadge(p)))
        : emptyRow("Noch kein Drucker."))),
    card(h("form", {
      class: "form",
      onsubmit: (e) => {
        e.preventDefault();
        act("/api/printers/add", { name: text(values.name).trim(), ...chosenSpace(values) }, {
          after: () => {
            values.name = "";
          },
        });
      },
    },
      input(values, "name", "printer-name", { label: "Name", placeholder: "Ablage" }),
      spaceSelect(values, "printer-space", "Space"),
      h("div", { class: "actions" },
        h("button", { type: "submit", class: "btn primary", k: "printer-add", text: "Drucker hinzufügen" })))),
  ];
}

function jobTone(state) {
  return state === "filed" ? "ok" : state === "received" || state === "queued" ? "neutral" : "failed";
}

function jobsSection() {
  const jobs = list(view.picture.printJobs);
  return [
    card(h("ul", { class: "rows", "aria-label": "Aufträge" },
      jobs.length
        ? jobs.map((j) => row(`job:${j.id}`,
            text(j.name) + (text(j.printerName) ? ` · ${text(j.printerName)}` : ""),
            badge(j.label, j.detail, jobTone(j.state)),
            button(`job-remove:${j.id}`, "×", () => act("/api/printers/jobs/delete", { id: j.id }),
              { kind: "icon-btn", name: `Auftrag ${text(j.name)} entfernen` })))
        : emptyRow("Noch kein Auftrag."))),
  ];
}

function foldersSection() {
  ensureSpaces();
  const values = draft("folders", "", () => ({ path: "", spaceId: "" }));
  const folders = list(view.picture.folders);
  return [
    card(h("ul", { class: "rows", "aria-label": "Ordner" },
      folders.length
        ? folders.map((f) => row(`folder:${f.id}`, `${text(f.path)} · ${text(f.spaceName) || "Space"}`,
            stateBadge(f),
            button(`folder-toggle:${f.id}`, f.enabled ? "Pausieren" : "Überwachen",
              () => act("/api/folders/toggle", { id: f.id, enabled: !f.enabled })),
            button(`folder-remove:${f.id}`, "×", () => act("/api/folders/remove", { id: f.id }),
              { kind: "icon-btn", name: `Ordner ${text(f.path)} entfernen` })))
        : emptyRow("Noch kein Ordner."))),
    card(h("form", {
      class: "form",
      onsubmit: (e) => {
        e.preventDefault();
        act("/api/folders/add", { path: text(values.path).trim(), ...chosenSpace(values) }, {
          after: () => {
            values.path = "";
          },
        });
      },
    },
      input(values, "path", "folder-path", { label: "Ordner", pick: true }),
      spaceSelect(values, "folder-space", "Ablage"),
      h("div", { class: "actions" },
        h("button", { type: "submit", class: "btn primary", k: "folder-add", text: "Ordner überwachen" })))),
  ];
}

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

function instancesSection() {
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

function generalSection() {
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

function extensionSection() {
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

function composerLabel() {
  return text(view.picture.shortcut?.label) || COMPOSER_LABEL;
}

function menuSection() {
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

function notifySection() {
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

// The fixed global keys of the desktop; the shell reports whether it could grab them.
const HOTKEYS = [[1, "Composer öffnen", COMPOSER_LABEL], [2, "Einstellungen öffnen", "Strg+,"]];

function hotkeysCard() {
  const status = view.picture.shell?.hotkeys;
  if (!status || typeof status !== "object") return null;
  const keys = list(status.keys).filter((k) => k && typeof k === "object");
  const state = text(status.state);
  const message = text(status.message);
  const rows = HOTKEYS.map(([number, purpose, fallback]) => {
    const key = keys.find((k) => k.number === number);
    const shown = key
      ? key.active === true
        ? badge("Aktiv", "", "ok")
        : badge(state === "unavailable" ? "Nicht verfügbar" : "Belegt", message, "failed")
      : badge(state === "unavailable" ? "Nicht verfügbar" : "Nicht eingerichtet", message,
          state === "unavailable" ? "failed" : "neutral");
    return row(`hotkey:${number}`, purpose, h("kbd", { text: text(key?.label) || fallback }), shown);
  });
  return card(
    h("ul", { class: "rows", "aria-label": "Globale Tastenkürzel" },
      row("hotkeys", "Globale Tastenkürzel, aus jedem Programm"), rows),
    message ? h("p", { class: "note", k: "hotkeys-message", text: message }) : null);
}

function shortcutsSection() {
  return [
    card(
      h("ul", { class: "rows" }, row("shortcut", "Composer öffnen", h("kbd", { text: composerLabel() }))),
      h("div", { class: "actions" },
        button("shortcut-record", view.recording ? "Tastenkombination drücken" : "Kurzbefehl aufnehmen", () => {
          view.recording = !view.recording;
          render();
        }, { kind: view.recording ? "recording" : "" }),
        button("composer-open", "Jetzt öffnen", () => act("/api/composer", {}, { quiet: true, keep: true })))),
    hotkeysCard(),
  ];
}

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
  showError("");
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
  if (shown === "tunnel") {
    subtitle = "Expose macht einen lokalen Port über den Hub erreichbar; Connect öffnet einen Tunnel, den jemand anderes freigegeben hat, auf diesem Rechner.";
    const endpoint = text(view.picture.endpoint);
    if (endpoint) subtitle += ` Verbunden mit ${endpoint}.`;
  }
  $("subtitle").textContent = subtitle;
  $("nav").replaceChildren(...renderNav(shown).filter(Boolean));
  const panel = $("panel");
  panel.dataset.section = shown;
  panel.replaceChildren(...(SECTIONS[shown] ?? engineSection)(shown).filter(Boolean));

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
const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta", "OS", "AltGraph", "Super", "Hyper"]);

function keyName(event) {
  const code = event.code ?? "";
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  return event.key.toLowerCase();
}

document.addEventListener("keydown", (event) => {
  if (view.recording) {
    if (MODIFIERS.has(event.key)) return;
    event.preventDefault();
    event.stopPropagation();
    view.recording = false;
    act("/api/shortcut", {
      key: keyName(event),
      cmd: event.metaKey,
      shift: event.shiftKey,
      alt: event.altKey,
      ctrl: event.ctrlKey,
    });
    render();
    return;
  }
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

render();
syncPolling();
if (shownSection() === "instances") readInstances();
await readState();
