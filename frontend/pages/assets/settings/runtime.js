// The runtime: the tunnels and the sandbox.
import { act, render, view } from "./core.js";
import { button, card, draft, emptyRow, h, input, lastLine, list, logBox, removeButton, select, status, text, tone } from "./elements.js";

// A child that runs but keeps retrying has not reached the hub: the tool ends such lines so.
const RETRYING = /neuer Versuch folgt$/;

// The status of a tunnel or the sandbox: a failed child adds the last line it wrote (its own
// reason, where the end says only "exit status 2"); a running one that keeps retrying is marked.
function childStatus(rec, fallback, detail = rec?.detail) {
  const last = lastLine(rec?.log);
  const retrying = rec?.state === "ok" && RETRYING.test(last);
  let shown = text(detail);
  if ((rec?.state === "failed" || retrying) && last && !shown.includes(last)) shown = shown ? `${shown} · ${last}` : last;
  return status(text(rec?.label) || fallback, shown, tone(rec?.state),
    { warning: retrying ? "Noch nicht mit dem Hub verbunden" : "", fallback });
}

function tunnelLine(t) {
  const kind = t.mode === "connect" ? "Connect" : t.public ? "Expose öffentlich" : "Expose privat";
  return `${text(t.name) || "Tunnel"} · ${kind} · Port ${text(t.port)}`;
}

export function tunnelSection() {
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
      }, h("span", { class: "row-main", text: tunnelLine(t) }), childStatus(t, "Nicht gestartet", text(t.url) || t.detail))));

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
      at: "tunnel-start",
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
          selected
            ? removeButton(`tunnel-remove:${selected.id}`, `Tunnel ${text(selected.name) || text(selected.port)}`,
                (at) => act("/api/tunnel/remove", { id: selected.id }, { at }))
            : null,
          childStatus(selected, "Nicht gestartet"))),
      logBox("tunnel-log", selected?.log, "Ausgabe des Tunnels")),
  ];
}

export function sandboxSection() {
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
          act("/api/sandbox/start", { mode: values.mode || "full", workspace: text(values.workspace).trim() },
            { at: "sandbox-start" });
        },
      },
        select(values, "mode", "sandbox-mode", "Art", [["full", "Sandbox"], ["python-safe", "Nur Python"]]),
        input(values, "workspace", "sandbox-workspace", { label: "Arbeitsordner", pick: true }),
        h("div", { class: "actions" },
          h("button", { type: "submit", class: "btn primary", k: "sandbox-start", text: "Sandbox starten" }),
          button("sandbox-stop", "Stoppen", () => act("/api/sandbox/stop", {}, { quiet: true })),
          childStatus(sb, "Nicht gestartet"))),
      logBox("sandbox-log", sb.log, "Ausgabe der Sandbox")),
  ];
}
