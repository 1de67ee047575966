import { callApp } from "./native.js";

const FALLBACK_ERROR = "Die Instanz konnte nicht geöffnet werden.";
const SUBMIT_LABEL = "Weiter zur Anmeldung";
const BUSY_LABEL = "Wird geöffnet ...";

const boot = document.getElementById("boot");
const chooser = document.getElementById("chooser");
const presetList = document.getElementById("presets");
const form = document.getElementById("form");
const input = document.getElementById("address");
const errorLine = document.getElementById("error");
const submit = document.getElementById("submit");

let presetButtons = [];
let busy = false;

// Native errors may arrive as plain strings, as Error objects or as anything else.
function failureText(failure) {
  if (typeof failure === "string" && failure !== "") return failure;
  const message = failure?.message;
  if (typeof message === "string" && message !== "") return message;
  return FALLBACK_ERROR;
}

function showError(text) {
  errorLine.textContent = text ?? "";
  if (text) {
    input.setAttribute("aria-invalid", "true");
    input.setAttribute("aria-describedby", errorLine.id);
  } else {
    input.removeAttribute("aria-invalid");
    input.removeAttribute("aria-describedby");
  }
}

function markPreset() {
  const wanted = input.value.trim();
  for (const button of presetButtons) {
    button.setAttribute("aria-pressed", String(button.dataset.url === wanted));
  }
}

function setBusy(on) {
  busy = on;
  submit.disabled = on;
  submit.textContent = on ? BUSY_LABEL : SUBMIT_LABEL;
  for (const button of presetButtons) button.disabled = on;
}

// The app gives up on a load that fails or gets no first byte within 15 seconds and shows this
// page again; this page gives up a little later on a load that never started (a refused port)
// and on a browser without the app.
const FIRST_BYTE_MS = 17_000;

function noAnswerText(address) {
  return `Die Instanz ${address} antwortet nicht: innerhalb von 15 Sekunden kam keine Antwort (Adresse prüfen oder später erneut versuchen).`;
}

async function openAddress() {
  if (busy) return;
  showError("");
  setBusy(true);
  let address;
  try {
    address = await callApp("OpenEndpoint", input.value);
  } catch (failure) {
    setBusy(false);
    showError(failureText(failure));
    return;
  }
  // While this page is still here, nothing of the instance has arrived.
  setTimeout(() => {
    window.stop();
    setBusy(false);
    showError(noAnswerText(address));
  }, FIRST_BYTE_MS);
  // Replace, so that "back" in the instance never returns to the chooser.
  window.location.replace(address);
}

function buildPresets(presets) {
  presetButtons = presets.map((preset) => {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "preset";
    button.dataset.url = preset.url;
    button.setAttribute("aria-pressed", "false");

    const label = document.createElement("span");
    label.className = "preset-label";
    label.textContent = preset.label;
    const address = document.createElement("span");
    address.className = "preset-url";
    address.textContent = String(preset.url).replace(/^https:\/\//, "");
    button.append(label, address);

    button.addEventListener("click", () => {
      if (busy) return;
      input.value = preset.url;
      markPreset();
      openAddress();
    });
    return button;
  });
  presetList.replaceChildren(...presetButtons);
  presetList.hidden = presetButtons.length === 0;
}

function showChooser(address, error) {
  input.value = address;
  markPreset();
  showError(error);
  boot.hidden = true;
  chooser.hidden = false;
  input.focus();
  input.select();
}

input.addEventListener("input", () => {
  markPreset();
  showError("");
});

form.addEventListener("submit", (event) => {
  event.preventDefault();
  openAddress();
});

async function start() {
  // Both questions go out together; when only the launch state fails, the presets still fill
  // the buttons and the production address.
  const [launch, presetAnswer] = await Promise.allSettled([
    callApp("LaunchState"),
    callApp("Presets"),
  ]);
  const presets = presetAnswer.status === "fulfilled" && Array.isArray(presetAnswer.value)
    ? presetAnswer.value
    : [];
  buildPresets(presets);
  const production = presets[0]?.url ?? "";

  const failed = [launch, presetAnswer].find((answer) => answer.status === "rejected");
  if (failed) {
    showChooser(production, failureText(failed.reason));
    return;
  }

  const state = launch.value ?? {};
  if (state.url) {
    window.location.replace(state.url);
    return;
  }
  showChooser(state.saved || production, state.error || "");
}

start();
