// Placeholder settings page: shows what the local server reports about the shell.
const query = new URLSearchParams(window.location.search);
const token = query.get("token") ?? "";
const section = query.get("section") || "overview";

const status = document.getElementById("status");
const facts = document.getElementById("facts");

async function loadState() {
  const response = await fetch("/api/state", {
    headers: { "X-Kolm-Token": token },
    cache: "no-store",
  });
  const body = await response.json().catch(() => null);
  if (!response.ok || body === null || typeof body !== "object") {
    throw new Error(body?.error || "Der Zustand konnte nicht geladen werden.");
  }
  return body;
}

try {
  const state = await loadState();
  document.getElementById("endpoint").textContent = state.endpoint || "Keine Instanz verbunden";
  document.getElementById("shortcut").textContent = state.shortcut?.label || "Nicht festgelegt";
  document.getElementById("section").textContent = section;
  status.hidden = true;
  facts.hidden = false;
} catch (failure) {
  status.textContent = failure?.message || "Der Zustand konnte nicht geladen werden.";
  status.classList.add("error");
}
