// The machine's checklist on the overview: what the product needs here, and for each missing
// part the command that mends it (the same checks as kolm-desktop --doctor).
import { call, render } from "./core.js";
import { button, h, list, text } from "./elements.js";

const doctor = { answer: null, asked: false, busy: false, failed: "" };

async function check() {
  if (doctor.busy) return;
  doctor.busy = true;
  doctor.asked = true;
  render();
  try {
    doctor.answer = await call("/api/doctor", null, "GET");
    doctor.failed = "";
  } catch (failure) {
    doctor.failed = failure.message;
  } finally {
    doctor.busy = false;
    render();
  }
}

function row(item) {
  const ok = item?.ok === true;
  const fix = text(item?.fix);
  return h("li", { class: `doctor-item ${ok ? "ok" : item?.needed ? "missing" : "optional"}`, k: `doctor:${text(item?.id)}` },
    h("span", { class: "doctor-mark", role: "img", "aria-label": ok ? "vorhanden" : "fehlt", text: ok ? "✓" : "✗" }),
    h("span", { class: "doctor-text" },
      h("span", { class: "doctor-label", text: text(item?.label) }),
      h("span", { class: "doctor-detail", text: text(item?.detail) }),
      !ok && fix ? h("code", { class: "doctor-fix", text: fix }) : null));
}

export function doctorPanel() {
  if (!doctor.asked) queueMicrotask(check);
  const items = list(doctor.answer?.items);
  const summary = doctor.failed
    ? doctor.failed
    : !doctor.answer
      ? "Wird geprüft …"
      : doctor.answer.ok
        ? "Alles Nötige ist da."
        : "Es fehlt, was KOLM AI Desktop braucht: " +
          items.filter((i) => i?.needed && !i?.ok).map((i) => text(i.label)).join(", ") + ".";
  return h("section", { class: "doctor", "aria-labelledby": "doctor-title", k: "doctor" },
    h("div", { class: "doctor-head" },
      h("h2", { id: "doctor-title", text: "Dieser Rechner" }),
      button("doctor-check", doctor.busy ? "Prüft …" : "Erneut prüfen", check, { disabled: doctor.busy })),
    h("p", { class: `doctor-summary ${doctor.answer?.ok ? "ok" : ""}`.trim(), role: "status", text: summary }),
    h("ul", { class: "doctor-list" }, items.map(row)));
}
