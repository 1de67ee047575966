// Tells the extension when a page belongs to a KOLM AI instance.
(() => {
  if (window.top !== window) return;
  async function discover() {
    const link = document.querySelector('link[rel="kolm-ai-discovery"]');
    const meta = document.querySelector('meta[name="kolm-ai-instance"]');
    if (!link && !meta) return;
    const origin = location.origin;
    const instance = { origin, label: meta?.content || '', mcpEndpoint: '/api/mcp', startUrl: '/start' };
    const target = new URL(link?.getAttribute('href') || '/.well-known/kolm-ai', origin);
    if (target.origin === origin) {
      try {
        const res = await fetch(target.href, { credentials: 'include' });
        if (res.ok) {
          const doc = await res.json();
          for (const k of ['name', 'label']) if (typeof doc[k] === 'string') instance[k] = doc[k];
          for (const k of ['mcpEndpoint', 'startUrl']) {
            if (typeof doc[k] !== 'string') continue;
            const u = new URL(doc[k], origin);
            if (u.origin === origin) instance[k] = u.pathname + u.search;
          }
        }
      } catch {
        // A page without a discovery document still names its instance.
      }
    }
    chrome.runtime.sendMessage({ type: 'instance-detected', instance }).catch(() => {});
  }
  chrome.runtime.onMessage.addListener((msg) => {
    if (msg?.type === 'discover') discover();
  });
  discover();
})();
