// The virtual printers and their print jobs.
import { act, view } from "./core.js";
import { button, card, draft, emptyRow, h, input, list, removeButton, row, stateStatus, status, text } from "./elements.js";
import { chosenSpace, ensureSpaces, spaceSelect } from "./spaces.js";

export function printerSection() {
  ensureSpaces();
  const values = draft("printer", "", () => ({ name: "", spaceId: "" }));
  const printers = list(view.picture.printers);
  return [
    card(h("ul", { class: "rows", "aria-label": "Drucker" },
      printers.length
        ? printers.map((p) => row(`printer:${p.id}`, `${text(p.name)} · ${text(p.spaceName) || "Space"}`, stateStatus(p),
            removeButton(`printer-remove:${p.id}`, `Drucker ${text(p.name)}`,
              (at) => act("/api/printers/remove", { id: p.id }, { at }))))
        : emptyRow("Noch kein Drucker."))),
    card(h("form", {
      class: "form",
      onsubmit: (e) => {
        e.preventDefault();
        act("/api/printers/add", { name: text(values.name).trim(), ...chosenSpace(values) }, {
          at: "printer-add",
          after: () => {
            values.name = "";
          },
        });
      },
    },
      input(values, "name", "printer-name", { label: "Name", placeholder: "Ablage" }),
      spaceSelect(values, "printer-space", "Space", "Der Space, in dem gedruckte Dokumente als PDF abgelegt werden."),
      h("div", { class: "actions" },
        h("button", { type: "submit", class: "btn primary", k: "printer-add", text: "Drucker hinzufügen" })))),
  ];
}

function jobTone(state) {
  return state === "filed" ? "ok" : state === "received" || state === "queued" ? "neutral" : "failed";
}

export function jobsSection() {
  const jobs = list(view.picture.printJobs);
  return [
    card(h("ul", { class: "rows", "aria-label": "Aufträge" },
      jobs.length
        ? jobs.map((j) => row(`job:${j.id}`,
            text(j.name) + (text(j.printerName) ? ` · ${text(j.printerName)}` : ""),
            status(j.label, j.detail, jobTone(j.state)),
            button(`job-remove:${j.id}`, "×", () => act("/api/printers/jobs/delete", { id: j.id }),
              { kind: "icon-btn", name: `Auftrag ${text(j.name)} entfernen` })))
        : emptyRow("Noch kein Auftrag."))),
  ];
}
