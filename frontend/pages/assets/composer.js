// The composer page: shows the composer state of the local server and sends the user's message
// and choices to it. It keeps nothing of its own beyond what it shows.
const token = new URLSearchParams(window.location.search).get("token") ?? "";
const DEFAULT_ASSISTANT = "Persönlicher Assistent";
const DEFAULT_MODEL = "Standard";
const $ = (id) => document.getElementById(id);
const transcript = $("transcript");
const errorLine = $("error");
const input = $("input");
const picker = $("picker");
const search = $("picker-search");
const chips = { assistant: $("assistant-chip"), model: $("model-chip") };

let state = {};
let drawn = "";
let actionError = "";
let openPicker = null;

async function post(path, body = {}) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Kolm-Token": token },
    body: JSON.stringify(body),
    cache: "no-store",
  });
  const answer = await response.json().catch(() => ({}));
  if (response.status < 200 || response.status > 299) {
    throw new Error(answer?.error || "Das hat nicht geklappt.");
  }
  return answer ?? {};
}

function escapeHtml(text) {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;");
}

// Escaped first, so markup from the hub can only ever show as text.
export function formatText(text) {
  const code = [];
  let html = escapeHtml(text.replaceAll("\u0000", "")).replace(/```([\s\S]*?)```/g, (_, body) => {
    code.push(`<pre><code>${body.trim()}</code></pre>`);
    return `\u0000${code.length - 1}\u0000`;
  });
  // NUL marks where a code block goes back in; the text itself can hold none.
  /* eslint-disable no-control-regex */
  html = html
    .replace(/^### (.*)$/gm, '<p class="h3"><strong>$1</strong></p>')
    .replace(/^## (.*)$/gm, '<p class="h2"><strong>$1</strong></p>')
    .replace(/\*\*([^\n]+?)\*\*/g, "<strong>$1</strong>")
    .replace(/`([^`\n]+)`/g, "<code>$1</code>")
    .replace(/^(\d+\. .*)$/gm, '<p class="item">$1</p>')
    .replace(/^- (.*)$/gm, '<p class="item">• $1</p>')
    .replace(/\n{2,}/g, '<div class="gap"></div>')
    .replace(/(<\/p>|\u0000)\n/g, "$1")
    .replace(/\n(<p |\u0000\d)/g, "$1")
    .replace(/\n/g, "<br>");
  return html.replace(/\u0000(\d+)\u0000/g, (_, i) => code[Number(i)]);
  /* eslint-enable no-control-regex */
}

function instanceAddress() {
  return (state.endpoint ?? "").replace(/\/+$/, "");
}

export function imageAddress(address, endpoint) {
  if (!address) return "";
  if (/^https?:\/\//.test(address)) return address;
  if (address.startsWith("/") && endpoint) return endpoint + address;
  return address;
}

const VENDORS = [
  ["claude", /claude|anthropic/],
  ["openai", /gpt|openai|whisper|\bo[134]\b/],
  ["gemini", /gemini|lyria/],
  ["mistral", /mistral|mixtral|ministral|codestral/],
  ["grok", /grok/],
  ["deepseek", /deepseek/],
  ["qwen", /qwen/],
  ["glm", /glm|zhipu|z-ai/],
  ["kimi", /kimi|moonshot/],
  ["llama", /llama/],
  ["gemma", /gemma/],
  ["cursor", /cursor|composer/],
];
const LIGHT = new Set(["openai", "qwen", "glm", "cursor", "kimi", "grok"]);

export function vendorIcon(model, endpoint) {
  const text = `${model?.model ?? ""} ${model?.name ?? ""}`.toLowerCase();
  const match = VENDORS.find(([, pattern]) => pattern.test(text));
  if (!match || !endpoint) return "";
  return `${endpoint}/icons/${match[0]}${LIGHT.has(match[0]) ? "-light" : ""}.svg`;
}

// Puts an image or, without one or when it fails, a badge with the name's first letter into the
// holder; the image is replaced only when its address changes.
function setImage(holder, address, name) {
  if (holder.dataset.src === address && holder.dataset.name === name) return;
  holder.dataset.src = address;
  holder.dataset.name = name;
  const badge = () => {
    const b = document.createElement("span");
    b.className = "badge";
    b.textContent = (name.trim()[0] ?? "?").toUpperCase();
    holder.replaceChildren(b);
  };
  if (!address) return badge();
  const img = document.createElement("img");
  img.alt = "";
  // The page address carries the token; no image request may take it along.
  img.referrerPolicy = "no-referrer";
  img.addEventListener("error", badge, { once: true });
  img.src = address;
  holder.replaceChildren(img);
}

function currentAssistant() {
  const found = (state.assistants ?? []).find((a) => a.id === state.selectedAssistant);
  return { name: found?.name || state.assistant || DEFAULT_ASSISTANT, image: found?.image ?? "" };
}

function currentModel() {
  const found = (state.models ?? []).find((m) => m.id === state.selectedModel);
  if (found) return found;
  // The snapshot names the assistant when no model is known yet.
  const name = state.model && state.model !== DEFAULT_ASSISTANT ? state.model : DEFAULT_MODEL;
  return { name, model: "" };
}

function renderChips() {
  const endpoint = instanceAddress();
  const assistant = currentAssistant();
  const model = currentModel();
  chips.assistant.querySelector(".chip-name").textContent = assistant.name;
  setImage(chips.assistant.querySelector(".icon"), imageAddress(assistant.image, endpoint), assistant.name);
  chips.model.querySelector(".chip-name").textContent = model.name;
  setImage(chips.model.querySelector(".icon"), vendorIcon(model, endpoint), model.name);
}

function renderError() {
  const failed = state.state === "failed" ? state.detail || state.label || "" : "";
  errorLine.textContent = failed || actionError;
}

function bubble(role) {
  const div = document.createElement("div");
  div.className = `bubble ${role}`;
  return div;
}

function renderPart(part) {
  if (part.kind === "tool") {
    const box = document.createElement("div");
    box.className = "tool";
    box.dataset.state = part.state ?? "";
    const name = document.createElement("div");
    name.className = "tool-name";
    name.textContent = part.name || "Werkzeug";
    box.append(name);
    if (part.detail) {
      const detail = document.createElement("pre");
      detail.className = "tool-detail";
      detail.tabIndex = 0;
      detail.textContent = part.detail;
      box.append(detail);
    }
    return box;
  }
  const text = document.createElement("div");
  text.className = "text";
  text.innerHTML = formatText(part.text ?? "");
  return text;
}

// Brings `target`'s children to those of `source`, keeping every node that stays the same and
// extending a text that only grew: the log is live, and a replaced node is read out again.
function morph(target, source) {
  const fresh = [...source.childNodes];
  let i = 0;
  for (; i < fresh.length; i++) {
    const old = target.childNodes[i];
    const next = fresh[i];
    if (!old) break;
    if (old.isEqualNode(next)) continue;
    if (old.nodeType === Node.TEXT_NODE && next.nodeType === Node.TEXT_NODE && next.data.startsWith(old.data)) {
      old.appendData(next.data.slice(old.data.length));
      continue;
    }
    if (old.nodeType === Node.ELEMENT_NODE && next.nodeType === Node.ELEMENT_NODE && sameShell(old, next)) {
      morph(old, next);
      continue;
    }
    old.replaceWith(next);
  }
  while (target.childNodes.length > fresh.length) target.lastChild.remove();
  if (i < fresh.length) target.append(...fresh.slice(i));
}

function sameShell(a, b) {
  if (a.tagName !== b.tagName || a.attributes.length !== b.attributes.length) return false;
  return [...a.attributes].every((attr) => b.getAttribute(attr.name) === attr.value);
}

function renderTranscript(force = false) {
  const messages = state.messages ?? [];
  const running = state.state === "running";
  const key = JSON.stringify([messages, running]);
  if (!force && key === drawn) return;
  drawn = key;
  const next = document.createElement("div");
  // A failed turn that got no answer carries the error in its assistant line; the error line
  // shows it, and the assistant did not say it.
  const failedText = state.state === "failed" ? state.detail : undefined;
  messages.forEach((m, i) => {
    const parts = m.parts ?? [];
    if (m.role === "assistant") {
      if (!m.text && parts.length === 0 && !running) return;
      if (i === messages.length - 1 && parts.length === 0 && failedText && m.text === failedText) return;
      const b = bubble("assistant");
      if (parts.length) b.append(...parts.map(renderPart));
      else b.innerHTML = m.text ? formatText(m.text) : "…";
      next.append(b);
    } else {
      const b = bubble("user");
      b.textContent = m.text || "…";
      next.append(b);
    }
  });
  morph(transcript, next);
  transcript.scrollTop = transcript.scrollHeight;
}

function render(next, force = false) {
  state = next ?? {};
  renderChips();
  renderError();
  renderTranscript(force);
  if (openPicker) renderPicker();
}

function pickerEntries(kind) {
  const endpoint = instanceAddress();
  if (kind === "assistant") {
    return (state.assistants ?? []).map((a) => ({
      id: a.id,
      name: a.name || String(a.id),
      description: a.description ?? "",
      image: imageAddress(a.image ?? "", endpoint),
      selected: a.id === state.selectedAssistant,
      avatar: true,
    }));
  }
  return (state.models ?? []).map((m) => ({
    id: m.id,
    name: m.name || m.id,
    description: "",
    image: vendorIcon(m, endpoint),
    selected: m.id === state.selectedModel,
    avatar: false,
  }));
}

// Options are kept by entry id and changed in place, so a poll never takes the focus away. An
// option is named by all it shows, its description included, so what is read matches what is
// seen; the icon's letter is left out.
const options = new Map();
let optionCount = 0;

function optionFor(key) {
  let li = options.get(key);
  if (li) return li;
  const n = ++optionCount;
  li = document.createElement("li");
  li.id = `picker-option-${n}`;
  li.setAttribute("role", "option");
  li.tabIndex = -1;
  const icon = document.createElement("span");
  icon.setAttribute("aria-hidden", "true");
  const label = document.createElement("span");
  label.className = "label";
  const name = document.createElement("span");
  name.className = "name";
  const desc = document.createElement("span");
  desc.className = "desc";
  label.append(name, desc);
  li.append(icon, label);
  li.addEventListener("click", () => choose(openPicker, li.dataset.id, li.dataset.kind));
  options.set(key, li);
  return li;
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setAttr(el, name, value) {
  if (value === null) el.removeAttribute(name);
  else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

const emptyOption = (() => {
  const li = document.createElement("li");
  li.className = "empty";
  li.setAttribute("role", "option");
  li.setAttribute("aria-disabled", "true");
  li.setAttribute("aria-selected", "false");
  li.textContent = "Nichts gefunden";
  return li;
})();

function renderPicker() {
  const list = $("picker-list");
  const wanted = search.value.trim().toLowerCase();
  const entries = pickerEntries(openPicker).filter((e) => e.name.toLowerCase().includes(wanted));
  const keep = new Set();
  const items = entries.map((e) => {
    const key = `${openPicker}:${e.id}`;
    keep.add(key);
    const li = optionFor(key);
    li.dataset.id = JSON.stringify(e.id);
    li.dataset.kind = openPicker;
    setAttr(li, "aria-selected", String(e.selected));
    const [icon, label] = li.children;
    setAttr(icon, "class", e.avatar ? "icon avatar" : "icon");
    setImage(icon, e.image, e.name);
    const [name, desc] = label.children;
    setText(name, e.name);
    setText(desc, e.description);
    desc.hidden = !e.description;
    return li;
  });
  for (const key of options.keys()) if (!keep.has(key)) options.delete(key);
  if (items.length === 0) items.push(emptyOption);
  // One stop for Tab: the focused option, else the selected one, else the first.
  const stop = items.find((li) => li === document.activeElement) ??
    items.find((li) => li.getAttribute("aria-selected") === "true") ?? items[0];
  for (const li of items) if (li !== emptyOption) li.tabIndex = li === stop ? 0 : -1;
  const same = items.length === list.children.length && items.every((li, i) => list.children[i] === li);
  if (same) return;
  const focused = document.activeElement;
  list.replaceChildren(...items);
  if (items.includes(focused) && document.activeElement !== focused) focused.focus();
}

function setPicker(kind) {
  openPicker = kind;
  for (const [k, chip] of Object.entries(chips)) chip.setAttribute("aria-expanded", String(k === kind));
  picker.hidden = !kind;
  fitPicker();
}

// The picker opens upwards over the transcript; it may take the card's height above the foot
// and no more, so that on a small or zoomed card its title and search stay inside.
function fitPicker() {
  if (!openPicker) return;
  const card = picker.closest(".card").getBoundingClientRect();
  const room = picker.offsetParent.getBoundingClientRect().top - card.top - 12;
  picker.style.maxHeight = `${Math.max(0, Math.min(300, room))}px`;
}

window.addEventListener("resize", fitPicker);

function togglePicker(kind) {
  const next = openPicker === kind ? null : kind;
  setPicker(next);
  if (!next) return;
  $("picker-title").textContent =
    next === "assistant" ? "Mit wem sprichst du?" : "Welches Modell antwortet?";
  search.value = "";
  renderPicker();
  search.focus();
}

// Closes the picker and gives the focus back to the chip that opened it.
function closePicker() {
  const chip = chips[openPicker];
  setPicker(null);
  chip?.focus();
}

async function choose(kind, raw, from) {
  if (!kind || from !== kind) return;
  const id = JSON.parse(raw);
  actionError = "";
  try {
    const next = await post(kind === "assistant" ? "/api/composer/assistant" : "/api/composer/model", { id });
    setPicker(null);
    render({ ...next, endpoint: state.endpoint }, true);
    chips[kind].focus();
  } catch (failure) {
    actionError = failure.message;
    renderError();
  }
}

function optionsShown() {
  return [...$("picker-list").children].filter((li) => li !== emptyOption);
}

// Up and down walk the options, Home and End jump; Up from the first goes back to the search.
function moveInPicker(event) {
  const list = optionsShown();
  const at = list.indexOf(document.activeElement);
  const inSearch = document.activeElement === search;
  let to = null;
  if (event.key === "ArrowDown") to = inSearch ? 0 : Math.min(at + 1, list.length - 1);
  else if (event.key === "ArrowUp" && at >= 0) to = at - 1;
  else if (event.key === "Home" && at >= 0) to = 0;
  else if (event.key === "End" && at >= 0) to = list.length - 1;
  else return false;
  if (to < 0) search.focus();
  else if (list[to]) {
    for (const li of list) li.tabIndex = li === list[to] ? 0 : -1;
    list[to].focus();
  }
  return true;
}

picker.addEventListener("keydown", (event) => {
  if (event.isComposing) return;
  if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    closePicker();
    return;
  }
  const option = event.target.closest?.("[role=option]");
  if ((event.key === "Enter" || event.key === " ") && option && option !== emptyOption) {
    event.preventDefault();
    option.click();
    return;
  }
  if (moveInPicker(event)) event.preventDefault();
});

// Leaving the picker by keyboard closes it; a press on a chip toggles it by its click instead.
picker.addEventListener("focusout", (event) => {
  const to = event.relatedTarget;
  if (!openPicker || !to || picker.contains(to)) return;
  if (Object.values(chips).includes(to) && to.matches(":active")) return;
  setPicker(null);
});

async function send() {
  const text = input.value.trim();
  if (!text) return;
  input.value = "";
  grow();
  actionError = "";
  try {
    await post("/api/composer/send", { text });
    await poll();
  } catch (failure) {
    actionError = failure.message;
    renderError();
  }
}

async function poll() {
  render(await post("/api/composer/state"));
}

function grow() {
  input.style.height = "auto";
  input.style.height = `${input.scrollHeight}px`;
}

chips.assistant.addEventListener("click", () => togglePicker("assistant"));
chips.model.addEventListener("click", () => togglePicker("model"));
search.addEventListener("input", renderPicker);
input.addEventListener("input", grow);
input.addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    send();
  }
});
$("form").addEventListener("submit", (event) => {
  event.preventDefault();
  send();
});
function closePanel() {
  post("/api/close", { key: "composer" }).catch(() => {});
}

$("close").addEventListener("click", closePanel);
// Escape closes an open picker first, then the panel, as the close button does.
document.addEventListener("keydown", (event) => {
  if (event.key !== "Escape" || event.isComposing || event.defaultPrevented) return;
  event.preventDefault();
  if (openPicker) {
    closePicker();
    return;
  }
  closePanel();
});

input.focus();
try {
  await poll();
} catch (failure) {
  actionError = failure.message;
  renderError();
}
setInterval(() => poll().catch(() => {}), 500);
