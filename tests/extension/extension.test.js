// The installed extension in a real Chromium profile, driven by a gateway stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Gateway, LIMIT_MS } from './gateway.js';

const INSTALL = process.env.KOLM_EXTENSION_INSTALL;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kolm-ext-'));
const configHome = path.join(root, 'config');
const profile = path.join(configHome, 'chromium');
let gw;
let context;
let status;
let worker;
let registered;

function chromiumArgs() {
  const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--no-first-run'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return args;
}

// Starts Debian's chromium on the profile the registration went to and waits until its
// preferences name the extension; the browser installs external extensions by itself.
async function preferencesAfterStart(id) {
  const child = spawn('/usr/bin/chromium', [...chromiumArgs(), `--user-data-dir=${profile}`, 'about:blank'], {
    env: { ...process.env, HOME: root, XDG_CONFIG_HOME: configHome },
    stdio: 'ignore',
    detached: true,
  });
  const file = path.join(profile, 'Default', 'Preferences');
  try {
    // Not written yet, or being replaced, when the read throws.
    return await gw.until(() => JSON.parse(fs.readFileSync(file, 'utf8')).extensions?.settings?.[id],
      'the preferences to name the extension').catch(() => null);
  } finally {
    process.kill(-child.pid, 'SIGKILL');
  }
}

before(async () => {
  gw = await new Gateway().start();
  fs.mkdirSync(profile, { recursive: true });
  const out = execFileSync(INSTALL, [gw.origin + '/'], {
    env: { ...process.env, HOME: root, XDG_CONFIG_HOME: configHome },
  });
  status = JSON.parse(out.toString());
  registered = await preferencesAfterStart(status.id);
  // The gateway runs in a fresh profile with the same, keyed folder loaded.
  context = await chromium.launchPersistentContext(path.join(root, 'playwright-profile'), {
    executablePath: '/usr/bin/chromium',
    headless: false,
    args: [...chromiumArgs(), `--disable-extensions-except=${status.path}`, `--load-extension=${status.path}`],
    ignoreDefaultArgs: ['--disable-extensions', '--disable-component-extensions-with-background-pages'],
  });
  const want = `chrome-extension://${status.id}/`;
  worker = context.serviceWorkers().find((w) => w.url().startsWith(want))
    || (await context.waitForEvent('serviceworker', { predicate: (w) => w.url().startsWith(want), timeout: LIMIT_MS }));
});

after(async () => {
  await context?.close();
  await gw?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('the loaded extension has the ID of the kept key', async () => {
  assert.equal(status.state, 'ok');
  assert.deepEqual(status.browsers, ['Chromium']);
  assert.match(status.id, /^[a-p]{32}$/);
  assert.ok(worker.url().startsWith(`chrome-extension://${status.id}/src/background.js`));
  const manifest = await worker.evaluate(() => chrome.runtime.getManifest());
  assert.equal(manifest.version, '0.3.4');
  assert.equal(manifest.name, 'KOLM AI Browser Extension');
});

test('the gateway: register, tools and their answers on a local page', async () => {
  const panel = await context.newPage();
  await panel.goto(`chrome-extension://${status.id}/src/sidepanel.html`);

  const reg = await gw.until(() => gw.registrations[0], 'the registration');
  assert.deepEqual(reg.msg.params, { name: 'browser', serverKey: 'browser', mcp: true });
  assert.equal(reg.session, 'session-1');
  // The endpoint file configured the instance.
  await gw.until(async () => {
    const cfg = await worker.evaluate(async () => (await chrome.storage.sync.get('kolmBrowserMcpConfig')).kolmBrowserMcpConfig);
    assert.equal(cfg?.domain, gw.origin);
    assert.equal(cfg.useSessionAuth, true);
    return true;
  }, 'the stored configuration');

  const init = await gw.call(1, 'initialize', {});
  assert.equal(init.result.protocolVersion, '2024-11-05');
  await gw.until(() => gw.answers.some((a) => a.msg.method === 'notifications/tools/list_changed'), 'the tool list notice');

  const list = await gw.call(2, 'tools/list', {});
  const names = list.result.tools.map((t) => t.name);
  for (const n of ['browser_tabs', 'browser_active_tab', 'browser_navigate', 'browser_snapshot', 'browser_click',
    'browser_type', 'browser_evaluate', 'browser_insert_active_element', 'browser_clip_page',
    'browser_file_upload', 'browser_screenshot']) assert.ok(names.includes(n), n);

  const nav = await gw.tool(3, 'browser_navigate', { url: gw.origin + '/page.html', newTab: true });
  assert.equal(nav.value.url, gw.origin + '/page.html');
  assert.equal(gw.answerTo(3).requestId, '3');
  const page = await gw.until(() => context.pages().find((p) => p.url().endsWith('/page.html')), 'the navigated tab');
  await page.bringToFront();

  const tabs = await gw.tool(4, 'browser_tabs', {});
  assert.ok(tabs.value.some((t) => t.url === gw.origin + '/page.html' && t.title === 'Testseite'));

  const snap = await gw.tool(5, 'browser_snapshot', {});
  assert.equal(snap.value.title, 'Testseite');
  assert.match(snap.value.text, /Ein Absatz mit Text/);
  assert.ok(snap.value.buttons.some((b) => b.text === 'Zählen'));
  assert.ok(snap.value.inputs.some((i) => i.id === 'name'));

  const click = await gw.tool(6, 'browser_click', { selector: '#btn' });
  assert.equal(click.value.clicked, true);
  await gw.tool(7, 'browser_click', { text: 'Zählen' });
  await gw.until(async () => {
    assert.equal(await page.textContent('#count'), '2');
    return true;
  }, 'the count after two clicks');

  const typed = await gw.tool(8, 'browser_type', { selector: '#name', text: 'Hallo Welt', submit: true });
  assert.equal(typed.value.value, 'Hallo Welt');
  await gw.until(async () => {
    assert.equal(await page.inputValue('#name'), 'Hallo Welt');
    assert.equal(await page.textContent('#sent'), 'ja');
    return true;
  }, 'the typed and sent form');

  const shot = await gw.tool(9, 'browser_screenshot', { maxWidth: 400 });
  assert.ok(!shot.error, JSON.stringify(shot.error));
  assert.match(shot.value.data, /^data:image\/jpeg;base64,/);
  assert.ok(shot.value.width <= 400);

  // Two calls sent at once run one after the other.
  const slow = '(async () => { const s = Date.now(); await new Promise((r) => setTimeout(r, 300)); return [s, Date.now()]; })()';
  gw.send({ jsonrpc: '2.0', id: 10, method: 'tools/call', params: { name: 'browser_evaluate', arguments: { code: slow } } });
  gw.send({ jsonrpc: '2.0', id: 11, method: 'tools/call', params: { name: 'browser_evaluate', arguments: { code: slow } } });
  const [a, b] = await Promise.all([10, 11].map((id) => gw.until(() => gw.answerTo(id), `the answer to ${id}`)));
  const [, endA] = JSON.parse(a.msg.result.content[0].text);
  const [startB] = JSON.parse(b.msg.result.content[0].text);
  assert.ok(startB >= endA, `second call started ${startB}, first ended ${endA}`);

  // A repeated id is answered once.
  gw.send({ jsonrpc: '2.0', id: 12, method: 'ping' });
  gw.send({ jsonrpc: '2.0', id: 12, method: 'ping' });
  await gw.call(13, 'ping', {});
  assert.equal(gw.answers.filter((x) => x.msg.id === 12).length, 1);

  // Bad input gets JSON-RPC errors and the worker keeps answering.
  gw.sendRaw('{not json');
  await gw.until(() => gw.answers.some((x) => x.msg.id === null && x.msg.error?.code === -32700), 'the parse error');
  const cases = [
    [20, 'nope/method', {}, /Unsupported method: nope\/method/],
    [21, 'tools/call', { name: 'browser_fly', arguments: {} }, /Unknown tool: browser_fly/],
    [22, 'tools/call', { name: 'browser_navigate', arguments: { url: 'x'.repeat(2 << 20) } }, /zu groß/],
    [23, 'tools/call', { name: 'browser_navigate', arguments: {} }, /url/],
    [24, 'tools/call', { name: 'browser_navigate', arguments: { url: 'javascript:alert(1)' } }, /http/],
    [25, 'tools/call', { arguments: [] }, /name/],
  ];
  for (const [id, method, params, want] of cases) {
    const got = await gw.call(id, method, params);
    assert.ok(got.error, `${id} has an error`);
    assert.equal(got.error.code, -32000);
    assert.match(got.error.message, want);
  }
  assert.deepEqual((await gw.call(26, 'ping', {})).result, {});

  // A call that never ends is answered with the time-out error, and the next call runs.
  await worker.evaluate(() => {
    globalThis.kolmGateway.toolTimeoutMs = 2000;
  });
  const hung = await gw.tool(30, 'browser_evaluate', { code: 'new Promise(() => {})' });
  assert.equal(hung.error.code, -32000);
  assert.equal(hung.error.message,
    'Tool timed out after 2s. The browser may be busy with another action. Reason: queue timeout.');
  const after = await gw.tool(31, 'browser_active_tab', {});
  assert.equal(after.value.url, gw.origin + '/page.html');

  // Closing the side panel ends the session.
  await panel.close();
  await gw.until(() => !gw.streamOpen, 'the event stream to close');
  await gw.until(async () => {
    const state = await worker.evaluate(async () => (await chrome.storage.local.get('kolmBrowserMcpState')).kolmBrowserMcpState);
    assert.equal(state?.message, 'Seitenleiste geschlossen');
    return true;
  }, 'the stored state after the close');
});

test('a start with the registration file records the extension under that ID', () => {
  assert.ok(registered, 'the profile preferences name the extension');
  assert.equal(registered.manifest?.version, '0.3.4');
});
