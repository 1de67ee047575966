// The notice about the settings file: shown above every section while the server reports that
// connections.json could not be read (and where it was kept) or was refused, until dismissed.
import { act, view } from "./core.js";
import { button, h, text } from "./elements.js";

export function settingsFileNotice() {
  const problem = view.picture.settingsFile;
  if (!problem || typeof problem !== "object") return null;
  const file = text(problem.file) || "connections.json";
  const aside = text(problem.keptAside);
  return h("div", { class: "notice", role: "alert", k: "settings-file" },
    h("p", { class: "notice-title", text: problem.refused === true
      ? `Die Einstellungen aus ${file} werden nicht verwendet`
      : `${file} war unlesbar und wurde beiseitegelegt` }),
    h("p", { class: "notice-text", text: text(problem.message) }),
    aside ? h("p", { class: "notice-text" }, "Die alte Datei liegt unter ", h("code", { text: aside }), ".") : null,
    h("div", { class: "actions" },
      button("settings-file-dismiss", "Hinweis schließen",
        () => act("/api/settingsfile/dismiss", {}, { quiet: true }))));
}
