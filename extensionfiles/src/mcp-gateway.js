// The browser's side of the hub's MCP gateway: one event stream carrying the hub's requests,
// one POST per message back, tool calls one at a time.
import { FEATURES } from './feature-flags.js';
import { isAuthError, requestInit } from './browser-mcp-policy.js';
import { mcpUrl } from './runtime-config.js';

export const STATE_KEY = 'kolmBrowserMcpState';
export const LOGS_KEY = 'kolmBrowserMcpLogs';
const MAX_LOGS = 80;
const MAX_SEEN_IDS = 200;
const OPEN_TIMEOUT_MS = 15000;
const RETRY_MS = 5000;
export const TOOL_TIMEOUT_MS = 30000;

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Splits a byte stream's text into events (blank line between them, either line end) and
// hands each event's joined data lines to onData.
export class SseParser {
  constructor(onData) {
    this.buf = '';
    this.onData = onData;
  }

  push(text) {
    this.buf += text;
    for (;;) {
      const m = /\r?\n\r?\n/.exec(this.buf);
      if (!m) return;
      const block = this.buf.slice(0, m.index);
      this.buf = this.buf.slice(m.index + m[0].length);
      const data = [];
      for (const line of block.split(/\r?\n/)) {
        if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
      }
      if (data.length) this.onData(data.join('\n'));
    }
  }
}

export class Gateway {
  // tools: {list(): [...], call(name, args): Promise<any>}; hooks: {onStatus(state), config()}
  constructor({ tools, onStatus, loadConfig, bootstrap, serverInfo }) {
    this.tools = tools;
    this.onStatus = onStatus;
    this.loadConfig = loadConfig;
    this.bootstrap = bootstrap;
    this.serverInfo = serverInfo;
    this.cfg = null;
    this.sessionId = '';
    this.abort = null;
    this.wanted = false;
    this.connected = false;
    this.connecting = null;
    this.retryTimer = null;
    this.seenIds = [];
    this.queue = Promise.resolve();
    this.nextId = 1;
    this.pending = new Map();
    this.toolTimeoutMs = TOOL_TIMEOUT_MS;
    this.boundBotId = '';
  }

  async setStatus(status, message, extra = {}) {
    const state = { status, message, sessionId: this.sessionId, updatedAt: Date.now(), ...extra };
    await chrome.storage.local.set({ [STATE_KEY]: state });
    this.onStatus?.(state);
  }

  async log(direction, msg) {
    const entry = {
      time: Date.now(),
      direction,
      method: msg?.method ?? '',
      id: msg?.id ?? null,
      result: msg && 'result' in msg,
      error: msg && 'error' in msg,
    };
    const got = await chrome.storage.local.get(LOGS_KEY);
    const logs = Array.isArray(got[LOGS_KEY]) ? got[LOGS_KEY] : [];
    logs.push(entry);
    await chrome.storage.local.set({ [LOGS_KEY]: logs.slice(-MAX_LOGS) });
  }

  // Called whenever the panel is (re)connected or the minute alarm fires.
  ensure() {
    this.wanted = true;
    if (this.connected || this.connecting) return this.connecting;
    this.connecting = this.connect().finally(() => {
      this.connecting = null;
    });
    return this.connecting;
  }

  disconnect(reason) {
    this.wanted = false;
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.abort?.abort();
    this.abort = null;
    this.connected = false;
    this.sessionId = '';
    this.seenIds = [];
    return this.setStatus('idle', reason);
  }

  scheduleRetry() {
    if (!this.wanted || this.retryTimer) return;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.wanted) this.ensure();
    }, RETRY_MS);
  }

  async connect() {
    let cfg = await this.loadConfig();
    if (!cfg.apiKey && cfg.domain) cfg = (await this.bootstrap(cfg)) || cfg;
    this.cfg = cfg;
    if (!cfg.domain) {
      await this.setStatus(
        'waiting',
        'Keine KOLM-AI-Domain erkannt. Öffne einmal eine KOLM-AI-Seite (auch Whitelabel), dann den Chat erneut.',
      );
      return;
    }
    if (!cfg.apiKey && !cfg.useSessionAuth) {
      await this.setStatus(
        'waiting',
        'Warte auf automatische Anmeldung aus dem Chat… Bitte in KOLM AI angemeldet bleiben.',
      );
      return;
    }
    await this.setStatus('connecting', 'Verbinde …');
    try {
      await this.openStream();
      const result = await this.register();
      this.boundBotId = result?.boundBotId != null ? String(result.boundBotId) : '';
      this.connected = true;
      const who = cfg.selectedBotName
        || (this.boundBotId ? 'Bot #' + this.boundBotId : 'Persönlicher Assistent');
      await this.setStatus('connected', 'Verbunden mit ' + who, {
        boundSpaceId: result?.boundSpaceId ?? null,
        boundBotId: result?.boundBotId ?? null,
      });
    } catch (err) {
      this.abort?.abort();
      this.abort = null;
      this.connected = false;
      if (err instanceof HttpError && err.status === 401 && cfg.apiKey) {
        // The key expired: forget it and wait for the chat to sign in again.
        await chrome.storage.sync.set({
          kolmBrowserMcpConfig: { ...cfg, apiKey: '' },
        });
      }
      await this.setStatus('error', String(err?.message || err));
      this.scheduleRetry();
    }
  }

  openStream() {
    const ctrl = new AbortController();
    this.abort = ctrl;
    const url = mcpUrl(this.cfg);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        ctrl.abort();
        reject(new Error('SSE-Stream zum KOLM-AI-Hub konnte nicht rechtzeitig geöffnet werden.'));
      }, OPEN_TIMEOUT_MS);
      fetch(url, requestInit(this.cfg, this.sessionId, {
        method: 'GET',
        headers: { Accept: 'text/event-stream' },
        signal: ctrl.signal,
      })).then((res) => {
        clearTimeout(timer);
        this.takeSession(res);
        if (!res.ok || !res.body) {
          reject(new HttpError(res.status, 'Event-Stream: HTTP ' + res.status));
          return;
        }
        resolve();
        this.readStream(res.body, ctrl);
      }, (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
  }

  async readStream(body, ctrl) {
    const reader = body.getReader();
    const dec = new TextDecoder();
    const parser = new SseParser((data) => this.onEvent(data));
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        parser.push(dec.decode(value, { stream: true }));
      }
    } catch {
      // An aborted or broken stream ends the same way as a closed one.
    }
    if (this.abort !== ctrl) return;
    this.abort = null;
    this.connected = false;
    for (const p of this.pending.values()) p.reject(new Error('Verbindung getrennt'));
    this.pending.clear();
    if (this.wanted) {
      await this.setStatus('error', 'Verbindung zum KOLM-AI-Hub getrennt');
      this.scheduleRetry();
    }
  }

  takeSession(res) {
    const sid = res.headers.get('Mcp-Session-Id');
    if (sid) this.sessionId = sid;
  }

  async post(msg, requestId) {
    await this.log('out', msg);
    const headers = { 'Content-Type': 'application/json' };
    if (requestId !== undefined && requestId !== null) headers['Mcp-Request-Id'] = String(requestId);
    const res = await fetch(mcpUrl(this.cfg), requestInit(this.cfg, this.sessionId, {
      method: 'POST',
      headers,
      body: JSON.stringify(msg),
    }));
    this.takeSession(res);
    if (!res.ok) throw new HttpError(res.status, 'POST: HTTP ' + res.status);
    const text = await res.text();
    if (!text.trim()) return null;
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  }

  // A request of our own; its answer comes back in the POST's body or on the stream.
  async request(method, params) {
    const id = 'ext-' + this.nextId++;
    const waiter = new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(method + ': keine Antwort'));
      }, OPEN_TIMEOUT_MS);
    });
    const direct = await this.post({ jsonrpc: '2.0', id, method, params });
    if (direct && direct.id === id) this.settle(direct);
    return waiter;
  }

  settle(msg) {
    const p = this.pending.get(msg.id);
    if (!p) return;
    this.pending.delete(msg.id);
    if (msg.error) {
      const e = new Error(msg.error.message || 'Fehler');
      e.code = msg.error.code;
      p.reject(e);
    } else {
      p.resolve(msg.result);
    }
  }

  async register() {
    const name = this.cfg.serverName || 'browser';
    const params = { name, serverKey: name, mcp: true };
    const numeric = Number(this.cfg.botNumericId);
    if (FEATURES.assistantPicker && this.cfg.botNumericId && Number.isInteger(numeric)) {
      try {
        return await this.request('hub/register', { ...params, botId: numeric });
      } catch (err) {
        if (!/permission|forbidden|berechtigung/i.test(String(err.message))) throw err;
      }
    }
    return this.request('hub/register', params);
  }

  onEvent(data) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      this.post({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } })
        .catch(() => {});
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) {
      this.post({ jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Invalid Request' } })
        .catch(() => {});
      return;
    }
    this.log('in', msg).catch(() => {});
    if (!msg.method) {
      if ('id' in msg) this.settle(msg);
      return;
    }
    if (!('id' in msg) || msg.id === null) {
      if (msg.method === 'notifications/initialized') this.notifyToolsChanged();
      return;
    }
    const key = typeof msg.id + ':' + String(msg.id);
    if (this.seenIds.includes(key)) return;
    this.seenIds.push(key);
    if (this.seenIds.length > MAX_SEEN_IDS) this.seenIds.shift();
    this.answer(msg).catch(() => {});
  }

  notifyToolsChanged() {
    this.post({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' }).catch(() => {});
  }

  async answer(msg) {
    let reply;
    try {
      const result = await this.handle(msg);
      reply = { jsonrpc: '2.0', id: msg.id, result };
    } catch (err) {
      reply = {
        jsonrpc: '2.0',
        id: msg.id,
        error: { code: -32000, message: String(err?.message || err) },
      };
    }
    await this.post(reply, msg.id);
    if (msg.method === 'initialize' && reply.result) this.notifyToolsChanged();
  }

  async handle(msg) {
    switch (msg.method) {
      case 'initialize':
        return {
          protocolVersion: '2024-11-05',
          capabilities: { tools: { listChanged: true } },
          serverInfo: this.serverInfo(),
          instructions:
            "Controls the user's Chrome browser through extension APIs. Ask before destructive or sensitive actions.",
        };
      case 'ping':
        return {};
      case 'tools/list':
        return { tools: this.tools.list() };
      case 'tools/call':
        return this.enqueueCall(msg.params);
      default: {
        const e = new Error('Unsupported method: ' + msg.method);
        e.code = -32601;
        throw e;
      }
    }
  }

  // One call at a time in arrival order; a call that overruns fails and the next one starts.
  enqueueCall(params) {
    const run = this.queue.then(() => this.callWithTimeout(params));
    this.queue = run.catch(() => {});
    return run;
  }

  callWithTimeout(params) {
    const name = params?.name;
    const args = params?.arguments ?? {};
    if (typeof name !== 'string' || !name) {
      const e = new Error('Tool name missing');
      e.code = -32602;
      return Promise.reject(e);
    }
    if (typeof args !== 'object' || Array.isArray(args)) {
      const e = new Error('Tool arguments must be an object');
      e.code = -32602;
      return Promise.reject(e);
    }
    const ms = this.toolTimeoutMs;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error('Tool timed out after ' + Math.round(ms / 1000) + 's. '
          + 'The browser may be busy with another action. Reason: queue timeout.'));
      }, ms);
      this.tools.call(name, args).then((out) => {
        clearTimeout(timer);
        const text = typeof out === 'string' ? out : JSON.stringify(out, null, 2);
        resolve({ content: [{ type: 'text', text: text ?? '' }] });
      }, (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
  }
}

export { isAuthError };
