// The watched folders.
import { act, view } from "./core.js";
import { button, card, draft, emptyRow, h, input, list, row, stateStatus, text } from "./elements.js";
import { chosenSpace, ensureSpaces, spaceSelect } from "./spaces.js";

export function foldersSection() {
  ensureSpaces();
  const values = draft("folders", "", () => ({ path: "", spaceId: "" }));
  const folders = list(view.picture.folders);
  return [
    card(h("ul", { class: "rows", "aria-label": "Ordner" },
      folders.length
        ? folders.map((f) => row(`folder:${f.id}`, `${text(f.path)} · ${text(f.spaceName) || "Space"}`,
            stateStatus(f),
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
      spaceSelect(values, "folder-space", "Ablage", "Der Space, in den neue Dateien aus diesem Ordner hochgeladen werden."),
      h("div", { class: "actions" },
        h("button", { type: "submit", class: "btn primary", k: "folder-add", text: "Ordner überwachen" })))),
  ];
}
