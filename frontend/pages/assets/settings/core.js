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

export function showError(text) {
  errorLine.textContent = text;
}

// Runs one action: on success the picture is replaced (when the answer is one) and the error
// line cleared; on failure the message goes to the error line unless the action is quiet.
export async function act(route, body, { quiet = false, keep = false, after } = {}) {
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
