// The in-page AppShot shortcut and the bridge to a hub chat shown in this page.
(() => {
  let settings = { enabled: true, shortcut: 'Alt+Shift+S' };
  chrome.storage.local.get('kolmAppShotSettings').then((got) => {
    if (got.kolmAppShotSettings) settings = got.kolmAppShotSettings;
  }).catch(() => {});

  function matches(ev, shortcut) {
    const parts = String(shortcut || '').split('+').map((p) => p.trim().toLowerCase());
    const key = parts.pop();
    return Boolean(key) && ev.key.toLowerCase() === key
      && ev.altKey === parts.includes('alt') && ev.shiftKey === parts.includes('shift')
      && ev.ctrlKey === parts.includes('ctrl') && ev.metaKey === parts.includes('meta');
  }

  window.addEventListener('keydown', (ev) => {
    if (!settings.enabled || !matches(ev, settings.shortcut)) return;
    ev.preventDefault();
    chrome.runtime.sendMessage({ type: 'capture-appshot' }).catch(() => {});
  }, true);

  if (window.top === window) {
    window.postMessage({ source: 'kolm-appshot-extension', type: 'bridge-ready' }, location.origin === 'null' ? '*' : location.origin);
  }
})();
