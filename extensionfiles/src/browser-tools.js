// The tools the assistant may call; each acts on a page only when called.
const MAX_ARG_BYTES = 1 << 20;

const TAB = { type: 'number', description: 'Tab id; the active tab when missing' };

export const TOOL_LIST = [
  { name: 'browser_tabs', description: 'Lists the open tabs.', inputSchema: { type: 'object', properties: {} } },
  { name: 'browser_active_tab', description: 'Returns the active tab.', inputSchema: { type: 'object', properties: {} } },
  {
    name: 'browser_navigate',
    description: 'Opens an http, https or file address.',
    inputSchema: {
      type: 'object',
      properties: { url: { type: 'string' }, tabId: TAB, newTab: { type: 'boolean' } },
      required: ['url'],
    },
  },
  {
    name: 'browser_snapshot',
    description: 'Visible text, links, buttons, inputs and basic metadata of a page.',
    inputSchema: { type: 'object', properties: { tabId: TAB, maxElements: { type: 'number' } } },
  },
  {
    name: 'browser_click',
    description: 'Clicks by selector ("frame >>> inner" inside a frame), visible text or coordinates.',
    inputSchema: {
      type: 'object',
      properties: {
        tabId: TAB, selector: { type: 'string' }, text: { type: 'string' },
        x: { type: 'number' }, y: { type: 'number' },
      },
    },
  },
  {
    name: 'browser_type',
    description: 'Types text into a field with the full key and input event sequence.',
    inputSchema: {
      type: 'object',
      properties: {
        selector: { type: 'string' }, text: { type: 'string' }, tabId: TAB,
        clear: { type: 'boolean' }, submit: { type: 'boolean' },
      },
      required: ['text'],
    },
  },
  {
    name: 'browser_evaluate',
    description: 'Runs script in the page and returns its JSON-serialisable result.',
    inputSchema: { type: 'object', properties: { code: { type: 'string' }, tabId: TAB }, required: ['code'] },
  },
  {
    name: 'browser_insert_active_element',
    description: 'Inserts text into the focused field of the active tab.',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  },
  {
    name: 'browser_clip_page',
    description: 'The page as structured Markdown.',
    inputSchema: {
      type: 'object',
      properties: {
        tabId: TAB, includeImages: { type: 'boolean' }, includeLinks: { type: 'boolean' },
        maxChars: { type: 'number' },
      },
    },
  },
  {
    name: 'browser_file_upload',
    description: 'Sets local files on a file input.',
    inputSchema: {
      type: 'object',
      properties: {
        selector: { type: 'string' },
        filePaths: { oneOf: [{ type: 'string' }, { type: 'array', items: { type: 'string' } }] },
        tabId: TAB,
      },
      required: ['selector', 'filePaths'],
    },
  },
  {
    name: 'browser_screenshot',
    description: 'Captures the visible area of a tab.',
    inputSchema: {
      type: 'object',
      properties: {
        tabId: TAB, format: { type: 'string', enum: ['jpeg', 'png'] }, quality: { type: 'number' },
        maxWidth: { type: 'number' }, returnData: { type: 'boolean' },
      },
    },
  },
];

function argError(message) {
  const e = new Error(message);
  e.code = -32602;
  return e;
}

function need(args, name, type) {
  if (typeof args[name] !== type) throw argError(`Parameter "${name}" fehlt oder ist kein ${type}`);
  return args[name];
}

function tabInfo(t) {
  return { id: t.id, title: t.title ?? '', url: t.url ?? '', active: Boolean(t.active), windowId: t.windowId };
}

async function resolveTab(tabId) {
  if (tabId !== undefined && tabId !== null) {
    if (!Number.isInteger(tabId)) throw argError('tabId muss eine ganze Zahl sein');
    return chrome.tabs.get(tabId);
  }
  const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  if (tab) return tab;
  const [any] = await chrome.tabs.query({ active: true });
  if (!any) throw new Error('Kein aktiver Tab');
  return any;
}

async function inPage(tabId, func, args) {
  const [res] = await chrome.scripting.executeScript({ target: { tabId }, func, args, world: 'ISOLATED' });
  if (!res) throw new Error('Die Seite hat nicht geantwortet');
  if (res.result && res.result.__error) throw new Error(res.result.__error);
  return res.result;
}

function waitComplete(tabId, ms = 15000) {
  return new Promise((resolve) => {
    const done = () => {
      chrome.tabs.onUpdated.removeListener(listener);
      clearTimeout(timer);
      chrome.tabs.get(tabId).then(resolve, () => resolve(null));
    };
    const listener = (id, info) => {
      if (id === tabId && info.status === 'complete') done();
    };
    const timer = setTimeout(done, ms);
    chrome.tabs.onUpdated.addListener(listener);
    chrome.tabs.get(tabId).then((t) => {
      if (t.status === 'complete' && t.url && t.url !== 'about:blank') done();
    }, done);
  });
}

// Page-side helpers; each runs inside the page as a standalone function.
function pageSnapshot(maxElements) {
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    const s = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';
  };
  const label = (el) => (el.innerText || el.value || el.getAttribute('aria-label') || el.title || '').trim().slice(0, 200);
  const pick = (sel, map) => [...document.querySelectorAll(sel)].filter(visible).slice(0, maxElements).map(map);
  return {
    title: document.title,
    url: location.href,
    lang: document.documentElement.lang || '',
    description: document.querySelector('meta[name="description"]')?.content || '',
    text: (document.body?.innerText || '').slice(0, 20000),
    links: pick('a[href]', (a) => ({ text: label(a), href: a.href })),
    buttons: pick('button, [role="button"], input[type="submit"], input[type="button"]', (b) => ({
      text: label(b), id: b.id || '',
    })),
    inputs: pick('input:not([type="hidden"]), textarea, select, [contenteditable="true"]', (i) => ({
      tag: i.tagName.toLowerCase(), type: i.type || '', name: i.name || '', id: i.id || '',
      placeholder: i.placeholder || '', value: i.type === 'password' ? '' : String(i.value ?? '').slice(0, 200),
    })),
  };
}

function pageClick(selector, text, x, y) {
  const deepQuery = (root, sel) => {
    const found = root.querySelector(sel);
    if (found) return found;
    for (const el of root.querySelectorAll('*')) {
      if (el.shadowRoot) {
        const inner = deepQuery(el.shadowRoot, sel);
        if (inner) return inner;
      }
    }
    return null;
  };
  const byText = (root, want) => {
    const norm = (s) => (s || '').replace(/\s+/g, ' ').trim().toLowerCase();
    const w = norm(want);
    const candidates = [...root.querySelectorAll('a, button, [role="button"], input, label, summary, [onclick]')];
    return candidates.find((el) => norm(el.innerText || el.value || el.getAttribute('aria-label')) === w)
      || candidates.find((el) => norm(el.innerText || el.value || el.getAttribute('aria-label')).includes(w))
      || null;
  };
  let el = null;
  try {
    if (selector) {
      const parts = selector.split('>>>').map((s) => s.trim());
      let root = document;
      for (let i = 0; i < parts.length - 1; i++) {
        const frame = deepQuery(root, parts[i]);
        if (!frame?.contentDocument) return { __error: 'Frame nicht gefunden: ' + parts[i] };
        root = frame.contentDocument;
      }
      el = deepQuery(root, parts[parts.length - 1]);
    } else if (text) {
      el = byText(document, text);
    } else if (typeof x === 'number' && typeof y === 'number') {
      el = document.elementFromPoint(x, y);
    }
  } catch (err) {
    return { __error: String(err.message || err) };
  }
  if (!el) return { __error: 'Element nicht gefunden' };
  el.scrollIntoView({ block: 'center', inline: 'center' });
  const r = el.getBoundingClientRect();
  const opts = { bubbles: true, cancelable: true, composed: true, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 };
  el.dispatchEvent(new PointerEvent('pointerdown', opts));
  el.dispatchEvent(new MouseEvent('mousedown', opts));
  el.dispatchEvent(new PointerEvent('pointerup', opts));
  el.dispatchEvent(new MouseEvent('mouseup', opts));
  el.click();
  return { clicked: true, tag: el.tagName.toLowerCase(), text: (el.innerText || el.value || '').trim().slice(0, 200) };
}

function pageType(selector, text, clear, submit) {
  const el = selector ? document.querySelector(selector) : document.activeElement;
  if (!el || el === document.body) return { __error: 'Eingabefeld nicht gefunden' };
  el.focus();
  const editable = el.isContentEditable;
  if (clear) {
    if (editable) el.textContent = '';
    else el.value = '';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
  for (const ch of text) {
    const k = { key: ch, bubbles: true, cancelable: true, composed: true };
    el.dispatchEvent(new KeyboardEvent('keydown', k));
    el.dispatchEvent(new KeyboardEvent('keypress', k));
    el.dispatchEvent(new InputEvent('beforeinput', { data: ch, inputType: 'insertText', bubbles: true, cancelable: true }));
    if (editable) el.textContent += ch;
    else el.value += ch;
    el.dispatchEvent(new InputEvent('input', { data: ch, inputType: 'insertText', bubbles: true }));
    el.dispatchEvent(new KeyboardEvent('keyup', k));
  }
  el.dispatchEvent(new Event('change', { bubbles: true }));
  if (submit) {
    const k = { key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true, cancelable: true };
    const go = el.dispatchEvent(new KeyboardEvent('keydown', k));
    el.dispatchEvent(new KeyboardEvent('keyup', k));
    if (go && el.form) el.form.requestSubmit();
  }
  return { typed: text.length, value: editable ? el.textContent : el.value };
}

function pageInsert(text) {
  const el = document.activeElement;
  if (!el || el === document.body) return { __error: 'Kein Eingabefeld ist ausgewählt' };
  if (el.isContentEditable) {
    document.execCommand('insertText', false, text);
  } else if ('value' in el) {
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? el.value.length;
    el.value = el.value.slice(0, start) + text + el.value.slice(end);
    el.dispatchEvent(new InputEvent('input', { data: text, inputType: 'insertText', bubbles: true }));
  } else {
    return { __error: 'Das ausgewählte Element nimmt keinen Text auf' };
  }
  return { inserted: text.length };
}

function pageClip(includeImages, includeLinks, maxChars) {
  const out = [];
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const t = node.textContent.replace(/\s+/g, ' ');
      if (t.trim()) out.push(t);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const tag = node.tagName.toLowerCase();
    if (['script', 'style', 'noscript', 'template'].includes(tag)) return;
    const s = getComputedStyle(node);
    if (s.display === 'none' || s.visibility === 'hidden') return;
    const h = /^h([1-6])$/.exec(tag);
    if (h) { out.push('\n\n' + '#'.repeat(Number(h[1])) + ' ' + node.innerText.trim() + '\n\n'); return; }
    if (tag === 'img') { if (includeImages && node.src) out.push(`![${node.alt || ''}](${node.src})`); return; }
    if (tag === 'a' && includeLinks && node.href) { out.push(`[${node.innerText.trim()}](${node.href})`); return; }
    if (tag === 'li') out.push('\n- ');
    if (['p', 'div', 'section', 'article', 'br', 'tr', 'ul', 'ol'].includes(tag)) out.push('\n');
    for (const c of node.childNodes) walk(c);
    if (['p', 'section', 'article'].includes(tag)) out.push('\n');
  };
  walk(document.body || document.documentElement);
  const md = ('# ' + document.title + '\n\n' + out.join('')).replace(/\n{3,}/g, '\n\n').trim();
  return { title: document.title, url: location.href, markdown: md.slice(0, maxChars), truncated: md.length > maxChars };
}

async function withDebugger(tabId, fn) {
  const target = { tabId };
  await chrome.debugger.attach(target, '1.3');
  try {
    return await fn((method, params) => chrome.debugger.sendCommand(target, method, params));
  } finally {
    await chrome.debugger.detach(target).catch(() => {});
  }
}

async function evaluate(tabId, code) {
  return withDebugger(tabId, async (send) => {
    const r = await send('Runtime.evaluate', { expression: code, returnByValue: true, awaitPromise: true, userGesture: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return r.result?.value ?? null;
  });
}

async function fileUpload(tabId, selector, files) {
  return withDebugger(tabId, async (send) => {
    const doc = await send('DOM.getDocument', {});
    const q = await send('DOM.querySelector', { nodeId: doc.root.nodeId, selector });
    if (!q.nodeId) throw new Error('Dateifeld nicht gefunden');
    await send('DOM.setFileInputFiles', { nodeId: q.nodeId, files });
    return { files: files.length };
  });
}

async function screenshot(args) {
  const tab = await resolveTab(args.tabId);
  const format = args.format === 'png' ? 'png' : 'jpeg';
  const quality = Number.isFinite(args.quality) ? Math.max(1, Math.min(100, args.quality)) : 80;
  const maxWidth = Number.isFinite(args.maxWidth) && args.maxWidth > 0 ? args.maxWidth : 1280;
  if (!tab.active) {
    await chrome.tabs.update(tab.id, { active: true });
  }
  let dataUrl = await chrome.tabs.captureVisibleTab(tab.windowId, { format, quality });
  let blob = await (await fetch(dataUrl)).blob();
  const bmp = await createImageBitmap(blob);
  let { width, height } = bmp;
  if (width > maxWidth) {
    height = Math.round((height * maxWidth) / width);
    width = maxWidth;
    const canvas = new OffscreenCanvas(width, height);
    canvas.getContext('2d').drawImage(bmp, 0, 0, width, height);
    blob = await canvas.convertToBlob({ type: 'image/' + format, quality: quality / 100 });
    const buf = new Uint8Array(await blob.arrayBuffer());
    let bin = '';
    for (let i = 0; i < buf.length; i += 0x8000) bin += String.fromCharCode(...buf.subarray(i, i + 0x8000));
    dataUrl = `data:image/${format};base64,` + btoa(bin);
  }
  const out = { tabId: tab.id, format, width, height, bytes: blob.size };
  if (args.returnData !== false) out.data = dataUrl;
  return out;
}

export async function callTool(name, args) {
  if (JSON.stringify(args).length > MAX_ARG_BYTES) throw argError('Die Argumente sind zu groß');
  switch (name) {
    case 'browser_tabs':
      return (await chrome.tabs.query({})).map(tabInfo);
    case 'browser_active_tab':
      return tabInfo(await resolveTab());
    case 'browser_navigate': {
      const url = need(args, 'url', 'string');
      let parsed;
      try {
        parsed = new URL(url);
      } catch {
        throw argError('Ungültige Adresse: ' + url);
      }
      if (!['http:', 'https:', 'file:'].includes(parsed.protocol)) throw argError('Nur http-, https- und file-Adressen');
      let tab;
      if (args.newTab) tab = await chrome.tabs.create({ url: parsed.href, active: true });
      else tab = await chrome.tabs.update((await resolveTab(args.tabId)).id, { url: parsed.href });
      return tabInfo((await waitComplete(tab.id)) || tab);
    }
    case 'browser_snapshot': {
      const tab = await resolveTab(args.tabId);
      const max = Number.isInteger(args.maxElements) && args.maxElements > 0 ? args.maxElements : 200;
      return { tabId: tab.id, ...(await inPage(tab.id, pageSnapshot, [max])) };
    }
    case 'browser_click': {
      const tab = await resolveTab(args.tabId);
      if (!args.selector && !args.text && !(Number.isFinite(args.x) && Number.isFinite(args.y)))
        throw argError('selector, text oder x/y angeben');
      return inPage(tab.id, pageClick, [args.selector ?? null, args.text ?? null, args.x ?? null, args.y ?? null]);
    }
    case 'browser_type': {
      const text = need(args, 'text', 'string');
      const tab = await resolveTab(args.tabId);
      return inPage(tab.id, pageType, [args.selector ?? null, text, Boolean(args.clear), Boolean(args.submit)]);
    }
    case 'browser_evaluate':
      return evaluate((await resolveTab(args.tabId)).id, need(args, 'code', 'string'));
    case 'browser_insert_active_element': {
      const text = need(args, 'text', 'string');
      return inPage((await resolveTab()).id, pageInsert, [text]);
    }
    case 'browser_clip_page': {
      const tab = await resolveTab(args.tabId);
      const max = Number.isInteger(args.maxChars) && args.maxChars > 0 ? args.maxChars : 40000;
      return inPage(tab.id, pageClip, [args.includeImages !== false, args.includeLinks !== false, max]);
    }
    case 'browser_file_upload': {
      const selector = need(args, 'selector', 'string');
      const files = typeof args.filePaths === 'string' ? [args.filePaths] : args.filePaths;
      if (!Array.isArray(files) || !files.length || files.some((f) => typeof f !== 'string'))
        throw argError('Parameter "filePaths" fehlt');
      return fileUpload((await resolveTab(args.tabId)).id, selector, files);
    }
    case 'browser_screenshot':
      return screenshot(args);
    default: {
      const e = new Error('Unknown tool: ' + name);
      e.code = -32602;
      throw e;
    }
  }
}
