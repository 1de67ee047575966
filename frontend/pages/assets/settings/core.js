// Shared by every part of the settings page: what it remembers, its calls to the server and the
// error line.
const query = new URLSearchParams(window.location.search);
const token = query.get("token") ?? "";

const FAILED = "Das hat nicht geklappt.";

// What the page shows and remembers between renders.
export const view = {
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
  // The last failed action: its message and the key of the control it was started from.
  failure: null,
  // The key of the remove button whose confirmation is open.
  confirming: "",
};

export const $ = (id) => document.getElementById(id);
const errorLine = $("error");

// The page module draws the window and moves between sections; the sections reach it through
// these two, so that none of them has to import the page module back.
const page = { render() {}, navigate() {} };

export function setPage(draw, move) {
  page.render = draw;
  page.navigate = move;
}

export function render() {
  page.render();
}

export function navigate(section) {
  page.navigate(section);
}

// ---- talking to the server -----------------------------------------------------------------

export async function call(route, body, method = "POST") {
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

// The server's texts often continue a sentence; shown on their own they begin one.
export function capitalise(message) {
  const t = typeof message === "string" ? message : "";
  return t ? t[0].toLocaleUpperCase("de-DE") + t.slice(1) : t;
}

export function showError(text) {
  errorLine.textContent = capitalise(text);
  if (text) view.failure = null;
}

export const BUSY = "Einen Moment: die vorige Anfrage dazu läuft noch.";

// The key of the panel control the user acted on, so that its failure shows beside it.
function actedOn() {
  const el = document.activeElement;
  return el && el.closest?.("#panel") ? el.dataset?.k ?? "" : "";
}

// Shows a failure beside the control `at` (the error line when there is none) and draws.
export function failAt(at, message) {
  if (at) {
    errorLine.textContent = "";
    view.failure = { at, text: capitalise(message) };
    render();
  } else {
    showError(message);
  }
}

// Runs one action: on success the picture is replaced (when the answer is one) and any shown
// failure cleared; on failure the message shows beside the control the action came from
// (`at`, else the focused one), or on the error line. An action asked for while the same route
// is still pending is refused with a message rather than dropped unseen.
export async function act(route, body, { quiet = false, keep = false, after, at = actedOn() } = {}) {
  if (view.busy.has(route)) {
    failAt(at, BUSY);
    return null;
  }
  view.busy.add(route);
  try {
    const answer = await call(route, body);
    if (!keep && isPicture(answer)) view.picture = answer;
    view.failure = null;
    showError("");
    after?.(answer);
    render();
    return answer;
  } catch (failure) {
    if (!quiet) failAt(at, failure.message);
    return null;
  } finally {
    view.busy.delete(route);
  }
}

let reading = false;
export async function readState() {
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

export async function readInstances() {
  try {
    view.instances = await call("/api/instances", null, "GET");
  } catch (failure) {
    view.instances = null;
    showError(failure.message === FAILED ? "Instanzen konnten nicht geladen werden." : failure.message);
  }
  render();
}
