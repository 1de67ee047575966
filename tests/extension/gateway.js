// A stand-in for the hub's MCP gateway: an event stream for its requests, POSTs for the
// extension's messages, the bootstrap call, a chat start page and a test page.
import http from 'node:http';
import { inspect } from 'node:util';

// Generous: a busy machine can take long to start a tab; only a failing run waits it out.
export const LIMIT_MS = 45000;

const TEST_PAGE = `<!doctype html><html lang="de"><head><title>Testseite</title></head><body>
<h1>Testseite</h1>
<p>Ein Absatz mit Text.</p>
<a href="/other">Weiter</a>
<button id="btn" onclick="document.getElementById('count').textContent = String(Number(document.getElementById('count').textContent) + 1)">Zählen</button>
<span id="count">0</span>
<form onsubmit="event.preventDefault(); document.getElementById('sent').textContent = 'ja'">
  <input id="name" name="name" placeholder="Name">
</form>
<span id="sent">nein</span>
</body></html>`;

export class Gateway {
  constructor() {
    this.stream = null;
    this.streamOpen = false;
    this.registrations = [];
    this.answers = [];
    this.waiters = [];
    this.server = http.createServer((req, res) => this.route(req, res));
  }

  async start() {
    await new Promise((r) => this.server.listen(0, '127.0.0.1', r));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  stop() {
    this.stream?.end();
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(r));
  }

  route(req, res) {
    const url = new URL(req.url, this.origin);
    if (url.pathname === '/page.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(TEST_PAGE);
    } else if (url.pathname === '/start') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>Chat</title><p>Chat</p>');
    } else if (url.pathname === '/api/mcp/browser-extension/bootstrap' && req.method === 'POST') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ accessToken: 'test-token' }));
    } else if (url.pathname === '/api/mcp' && req.method === 'GET') {
      this.openStream(req, res);
    } else if (url.pathname === '/api/mcp' && req.method === 'POST') {
      this.onPost(req, res);
    } else {
      res.writeHead(404);
      res.end();
    }
  }

  openStream(req, res) {
    if (req.headers.authorization !== 'Bearer test-token') {
      res.writeHead(401);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Mcp-Session-Id': 'session-1' });
    res.write(': open\n\n');
    this.stream = res;
    this.streamOpen = true;
    req.on('close', () => {
      this.streamOpen = false;
      this.notify();
    });
    this.notify();
  }

  onPost(req, res) {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let msg = null;
      try {
        msg = JSON.parse(body);
      } catch {
        msg = null;
      }
      if (msg?.method === 'hub/register') {
        this.registrations.push({ msg, session: req.headers['mcp-session-id'] });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { boundBotId: 7 } }));
        this.notify();
        return;
      }
      if (msg) this.answers.push({ msg, requestId: req.headers['mcp-request-id'] });
      res.writeHead(202);
      res.end();
      this.notify();
    });
  }

  notify() {
    for (const w of this.waiters.splice(0)) w();
  }

  // Resolves with the first truthy value of `cond` (which may be async and may throw an
  // assertion); checks again on each message from the extension and every 200 ms. Fails naming
  // `what` and the last value or failure seen.
  async until(cond, what = 'the gateway', ms = LIMIT_MS) {
    const end = Date.now() + ms;
    for (;;) {
      let last;
      try {
        const v = await cond();
        if (v) return v;
        last = inspect(v, { depth: 6 });
      } catch (failure) {
        last = failure.message;
      }
      if (Date.now() > end) throw new Error(`waited ${ms / 1000} s for ${what}; last seen: ${last}`);
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, 200);
      });
    }
  }

  sendRaw(text) {
    this.stream.write(text.split('\n').map((l) => 'data: ' + l).join('\n') + '\r\n\r\n');
  }

  send(msg) {
    this.sendRaw(JSON.stringify(msg));
  }

  answerTo(id) {
    return this.answers.find((a) => a.msg.id === id && ('result' in a.msg || 'error' in a.msg));
  }

  // Sends a request and waits for its answer.
  async call(id, method, params, ms) {
    this.send({ jsonrpc: '2.0', id, method, params });
    return (await this.until(() => this.answerTo(id), `the answer to ${method} ${id}`, ms)).msg;
  }

  async tool(id, name, args, ms) {
    const msg = await this.call(id, 'tools/call', { name, arguments: args }, ms);
    if (msg.error) return msg;
    const text = msg.result.content[0].text;
    let value = text;
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
    return { ...msg, value };
  }
}
