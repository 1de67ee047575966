// The runtime: the tunnels and the sandbox.
import { act, render, view } from "./core.js";
import { badge, button, card, draft, emptyRow, h, input, list, logBox, select, stateBadge, text, tone } from "./elements.js";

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
