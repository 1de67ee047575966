// The configuration record in synchronised storage and the endpoint file the desktop app adds.
export const CONFIG_KEY = 'kolmBrowserMcpConfig';

const STRING_FIELDS = [
  'domain', 'mcpEndpoint', 'startUrl', 'apiKey', 'serverName', 'botId', 'botNumericId',
  'botSpaceId', 'selectedBotName', 'personalSpaceId',
];

export function trimOrigin(value) {
  let s = String(value ?? '').trim();
  while (s.endsWith('/')) s = s.slice(0, -1);
  return s;
}

export function normalizeConfig(raw) {
  const src = raw && typeof raw === 'object' ? raw : {};
  const out = {};
  for (const k of STRING_FIELDS) out[k] = String(src[k] ?? '').trim();
  out.domain = trimOrigin(out.domain);
  out.useSessionAuth = Boolean(src.useSessionAuth);
  if (!out.serverName) out.serverName = 'browser';
  return out;
}

export function mcpUrl(cfg) {
  return cfg.mcpEndpoint ? new URL(cfg.mcpEndpoint, cfg.domain + '/').href : cfg.domain + '/api/mcp';
}

export async function loadConfig() {
  const got = await chrome.storage.sync.get(CONFIG_KEY);
  let cfg = normalizeConfig(got[CONFIG_KEY]);
  if (!cfg.domain) {
    const endpoint = await readDesktopEndpoint();
    if (endpoint) {
      cfg = normalizeConfig({ ...cfg, domain: endpoint, useSessionAuth: true });
      await saveConfig(cfg);
    }
  }
  return cfg;
}

export async function saveConfig(cfg) {
  const clean = normalizeConfig(cfg);
  await chrome.storage.sync.set({ [CONFIG_KEY]: clean });
  return clean;
}

// kolm-desktop.json is written beside the manifest at install time; missing or broken is fine.
async function readDesktopEndpoint() {
  try {
    const res = await fetch(chrome.runtime.getURL('kolm-desktop.json'));
    if (!res.ok) return '';
    const j = await res.json();
    return typeof j?.endpoint === 'string' ? trimOrigin(j.endpoint) : '';
  } catch {
    return '';
  }
}
