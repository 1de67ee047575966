// Service worker: the gateway while a side panel is open, configuration, context menus,
// commands and AppShot capture.
import { Gateway, STATE_KEY } from './mcp-gateway.js';
import { TOOL_LIST, callTool } from './browser-tools.js';
import { CONFIG_KEY, loadConfig, normalizeConfig, saveConfig, trimOrigin } from './runtime-config.js';
import { sameOrigin } from './browser-mcp-policy.js';
import { chatUrl } from './sidepanel-url.js';

const INSTANCES_KEY = 'kolmBrowserMcpInstances';
const ACTIONS_KEY = 'kolmBrowserMcpActions';
const APPSHOT_KEY = 'kolmAppShotSettings';
const ALARM = 'kolm-browser-mcp';

export const DEFAULT_ACTIONS = [
  { id: 'explain', label: 'Auswahl erklären', active: true, prompt: 'Erkläre mir die folgende Auswahl in einfachen Worten:\n\n{selection}' },
  { id: 'summarize', label: 'Zusammenfassen', active: false, prompt: 'Fasse den folgenden Text knapp zusammen:\n\n{selection}' },
  { id: 'rewrite', label: 'Stil & Grammatik verbessern', active: true, prompt: 'Korrigiere Grammatik und verbessere den Stil des folgenden Textes:\n\n{selection}' },
  { id: 'translate', label: 'Übersetzen', active: false, prompt: 'Übersetze den folgenden Text ins Deutsche (oder ins Englische, falls er schon deutsch ist):\n\n{selection}' },
  { id: 'reply', label: 'Antwort entwerfen', active: false, prompt: 'Entwirf eine professionelle, freundliche Antwort auf:\n\n{selection}' },
  { id: 'analyze-image', label: 'Bild analysieren', active: true, imageOnly: true, prompt: 'Analysiere und beschreibe dieses Bild:\n\n{selection}' },
];

const panels = new Set();

const gateway = new Gateway({
  tools: { list: () => TOOL_LIST, call: callTool },
  loadConfig,
  bootstrap: personalBootstrap,
  serverInfo: () => ({
    name: 'browser',
    version: chrome.runtime.getManifest().version,
    icon: chrome.runtime.getURL('icons/icon-48.png'),
  }),
  onStatus: (state) => {
    paintDot(state.status);
    for (const p of panels) p.postMessage({ type: 'mcp-status', state });
  },
});
// Reachable from the worker's console (and from tests, which shorten the tool time limit).
globalThis.kolmGateway = gateway;

// --- toolbar dot ---------------------------------------------------------------------------
const DOT = { connected: '#1f9d55', error: '#d64545', connecting: '#e0a800', waiting: '#e0a800' };

async function paintDot(status) {
  const color = DOT[status];
  if (!color) {
    await chrome.action.setBadgeText({ text: '' });
    return;
  }
  await chrome.action.setBadgeBackgroundColor({ color });
  await chrome.action.setBadgeText({ text: '●' });
  if (chrome.action.setBadgeTextColor) await chrome.action.setBadgeTextColor({ color });
}

// --- bootstrap ----------------------------------------------------------------------------
async function personalBootstrap(cfg) {
  const url = cfg.domain + '/api/mcp/browser-extension/bootstrap';
  let got = null;
  try {
    const res = await fetch(url, {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
    if (res.ok) got = await res.json();
  } catch {
    got = null;
  }
  if (!got?.accessToken) got = await bootstrapInTab(cfg.domain, url);
  if (!got?.accessToken) return null;
  const next = { ...cfg, apiKey: got.accessToken };
  for (const k of ['mcpEndpoint', 'startUrl', 'personalSpaceId']) if (typeof got[k] === 'string') next[k] = got[k];
  if (typeof got.domain === 'string' && sameOrigin(got.domain, cfg.domain)) next.domain = trimOrigin(got.domain);
  return saveConfig(next);
}

async function bootstrapInTab(domain, url) {
  let tabs = await chrome.tabs.query({ url: domain + '/*' });
  let opened = null;
  if (!tabs.length) {
    opened = await chrome.tabs.create({ url: domain + '/', active: false });
    tabs = [opened];
  }
  try {
    const [r] = await chrome.scripting.executeScript({
      target: { tabId: tabs[0].id },
      args: [url],
      func: async (u) => {
        const res = await fetch(u, { method: 'POST', credentials: 'include', headers: { 'Content-Type': 'application/json' }, body: '{}' });
        return res.ok ? res.json() : null;
      },
    });
    return r?.result ?? null;
  } catch {
    return null;
  } finally {
    if (opened) chrome.tabs.remove(opened.id).catch(() => {});
  }
}

// --- instances ----------------------------------------------------------------------------
async function rememberInstance(info, senderUrl) {
  if (!info?.origin || !sameOrigin(info.origin, senderUrl)) return;
  const origin = new URL(info.origin).origin;
  const got = await chrome.storage.local.get(INSTANCES_KEY);
  const all = got[INSTANCES_KEY] || {};
  all[origin] = { ...info, origin, seenAt: Date.now() };
  await chrome.storage.local.set({ [INSTANCES_KEY]: all });
}

async function latestInstance() {
  const got = await chrome.storage.local.get(INSTANCES_KEY);
  const list = Object.values(got[INSTANCES_KEY] || {});
  list.sort((a, b) => b.seenAt - a.seenAt);
  return list[0] || null;
}

async function configWithInstance() {
  const cfg = await loadConfig();
  if (cfg.domain) return cfg;
  const inst = await latestInstance();
  if (!inst) return cfg;
  return saveConfig({ ...cfg, domain: inst.origin, mcpEndpoint: inst.mcpEndpoint || '', startUrl: inst.startUrl || '', useSessionAuth: true });
}
gateway.loadConfig = configWithInstance;

// --- context menus ------------------------------------------------------------------------
async function actions() {
  const got = await chrome.storage.local.get(ACTIONS_KEY);
  return Array.isArray(got[ACTIONS_KEY]) ? got[ACTIONS_KEY] : DEFAULT_ACTIONS;
}

function contextsFor(a) {
  if (a.imageOnly) return ['image'];
  if (a.prompt.includes('{selection}')) return ['selection'];
  if (a.prompt.includes('{url}')) return ['page', 'link'];
  return ['selection', 'page', 'link'];
}

async function buildMenus() {
  await chrome.contextMenus.removeAll();
  chrome.contextMenus.create({ id: 'kolm-root', title: 'KOLM AI', contexts: ['selection', 'page', 'link', 'image'] });
  for (const a of await actions()) {
    if (!a.active) continue;
    chrome.contextMenus.create({ id: 'kolm-action:' + a.id, parentId: 'kolm-root', title: a.label, contexts: contextsFor(a) });
  }
  chrome.contextMenus.create({ id: 'kolm-options', title: 'Einstellungen', contexts: ['action'] });
}

chrome.contextMenus.onClicked.addListener(async (info, tab) => {
  if (info.menuItemId === 'kolm-options') {
    chrome.runtime.openOptionsPage();
    return;
  }
  const id = String(info.menuItemId).replace(/^kolm-action:/, '');
  const action = (await actions()).find((a) => a.id === id);
  if (!action) return;
  if (tab?.windowId !== undefined) chrome.sidePanel.open({ windowId: tab.windowId }).catch(() => {});
  const selection = action.imageOnly ? info.srcUrl || '' : info.selectionText || '';
  const prompt = action.prompt
    .replaceAll('{selection}', selection)
    .replaceAll('{url}', info.linkUrl || info.pageUrl || '');
  await chrome.storage.local.set({
    pendingChatPrompt: prompt,
    pendingChatBotId: action.botId || '',
    pendingChatBotSpaceId: action.botSpaceId || '',
  });
  for (const p of panels) p.postMessage({ type: 'send-to-chat', prompt });
});

// --- AppShot ------------------------------------------------------------------------------
async function captureAppShot(windowId) {
  const [tab] = await chrome.tabs.query({ active: true, windowId });
  if (!tab) return null;
  const data = await chrome.tabs.captureVisibleTab(tab.windowId, { format: 'jpeg', quality: 85 });
  const shot = { name: 'appshot-' + new Date().toISOString().replace(/[:.]/g, '-') + '.jpg', data, url: tab.url, title: tab.title, at: Date.now() };
  await chrome.storage.local.set({ pendingAppShot: shot });
  chrome.sidePanel.open({ windowId: tab.windowId }).catch(() => {});
  for (const p of panels) p.postMessage({ type: 'appshot', shot });
  return shot;
}

chrome.commands.onCommand.addListener(async (command, tab) => {
  const windowId = tab?.windowId ?? (await chrome.windows.getLastFocused()).id;
  if (command === 'open-sidepanel') chrome.sidePanel.open({ windowId }).catch(() => {});
  if (command === 'appshot') captureAppShot(windowId);
});

// --- side panel port ----------------------------------------------------------------------
chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== 'sidepanel') return;
  panels.add(port);
  gateway.ensure();
  port.onMessage.addListener((msg) => {
    if (msg?.type === 'ping') port.postMessage({ type: 'pong' });
  });
  port.onDisconnect.addListener(() => {
    panels.delete(port);
    if (!panels.size) gateway.disconnect('Seitenleiste geschlossen');
  });
});

chrome.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === ALARM && panels.size) gateway.ensure();
});

// --- runtime messages ---------------------------------------------------------------------
const handlers = {
  'get-state': async () => {
    const got = await chrome.storage.local.get([STATE_KEY, 'pendingChatPrompt', 'pendingAppShot']);
    const cfg = await loadConfig();
    return { config: { ...cfg, apiKey: cfg.apiKey ? '••••' : '' }, state: got[STATE_KEY] || null, chatUrl: cfg.domain ? chatUrl(cfg) : '', pendingChatPrompt: got.pendingChatPrompt || '' };
  },
  'save-config': async (msg) => {
    const cur = await loadConfig();
    const next = normalizeConfig({ ...cur, ...msg.config });
    if (msg.config?.apiKey === undefined) next.apiKey = cur.apiKey;
    await saveConfig(next);
    return { ok: true };
  },
  'connect-now': async () => {
    await gateway.ensure();
    return { ok: true };
  },
  'discover-open-tabs': async () => {
    const tabs = await chrome.tabs.query({ url: ['http://*/*', 'https://*/*'] });
    for (const t of tabs) chrome.tabs.sendMessage(t.id, { type: 'discover' }).catch(() => {});
    return { tabs: tabs.length };
  },
  'select-instance': async (msg) => {
    const got = await chrome.storage.local.get(INSTANCES_KEY);
    const inst = (got[INSTANCES_KEY] || {})[msg.origin];
    if (!inst) return { error: 'Instanz unbekannt' };
    await saveConfig({ ...(await loadConfig()), domain: inst.origin, mcpEndpoint: inst.mcpEndpoint || '', startUrl: inst.startUrl || '', apiKey: '', useSessionAuth: true });
    return { ok: true };
  },
  'select-bot': async (msg) => {
    await saveConfig({ ...(await loadConfig()), botId: msg.botId ?? '', botNumericId: msg.botNumericId ?? '', botSpaceId: msg.botSpaceId ?? '', selectedBotName: msg.name ?? '' });
    return { ok: true };
  },
  'fetch-bots': async () => ({ bots: [] }),
  'capture-appshot': async (msg, sender) => ({ shot: await captureAppShot(sender.tab?.windowId ?? msg.windowId) }),
  'appshot-captured': async () => ({ ok: true }),
  'execute-context-prompt': async (msg) => {
    await chrome.storage.local.set({ pendingChatPrompt: String(msg.prompt || '') });
    for (const p of panels) p.postMessage({ type: 'send-to-chat', prompt: msg.prompt });
    return { ok: true };
  },
  'send-to-chat': async (msg) => handlers['execute-context-prompt'](msg),
  'ensure-chat-mcp': async () => {
    gateway.ensure();
    return { ok: true };
  },
  'insert-text': async (msg) => ({ result: await callTool('browser_insert_active_element', { text: String(msg.text ?? '') }) }),
  'instance-detected': async (msg, sender) => {
    await rememberInstance(msg.instance, sender.url || sender.tab?.url || '');
    return { ok: true };
  },
  'active-assistant': async (msg) => {
    const a = msg.assistant || {};
    const cfg = await loadConfig();
    if (!cfg.domain || !sameOrigin(a.origin, cfg.domain)) return { ok: false };
    await saveConfig({ ...cfg, botId: String(a.botId ?? ''), botSpaceId: String(a.spaceId ?? ''), selectedBotName: String(a.name ?? '') });
    return { ok: true };
  },
  'bootstrap-result': async (msg) => {
    const b = msg.bootstrap || {};
    const cfg = await loadConfig();
    if (!b.accessToken || !cfg.domain || !sameOrigin(b.origin || cfg.domain, cfg.domain)) return { ok: false };
    await saveConfig({ ...cfg, apiKey: b.accessToken, mcpEndpoint: b.mcpEndpoint || cfg.mcpEndpoint, startUrl: b.startUrl || cfg.startUrl });
    if (panels.size) gateway.ensure();
    return { ok: true };
  },
};

chrome.runtime.onMessage.addListener((msg, sender, sendResponse) => {
  const h = handlers[msg?.type];
  if (!h) return false;
  h(msg, sender).then(sendResponse, (err) => sendResponse({ error: String(err?.message || err) }));
  return true;
});

chrome.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes[ACTIONS_KEY]) buildMenus();
  if (area === 'sync' && changes[CONFIG_KEY] && panels.size && !gateway.connected) gateway.ensure();
});

// --- start --------------------------------------------------------------------------------
chrome.runtime.onInstalled.addListener((details) => {
  buildMenus();
  if (details.reason === 'install') chrome.tabs.create({ url: chrome.runtime.getURL('src/options.html#setup') });
});

chrome.sidePanel.setPanelBehavior({ openPanelOnActionClick: true }).catch(() => {});
chrome.alarms.create(ALARM, { periodInMinutes: 1 });
chrome.storage.local.get(APPSHOT_KEY).then((got) => {
  if (!got[APPSHOT_KEY]) chrome.storage.local.set({ [APPSHOT_KEY]: { enabled: true, shortcut: 'Alt+Shift+S' } });
});
loadConfig();
paintDot('');
