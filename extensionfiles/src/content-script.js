// Messages from a hub chat in this page, and the action bubble on selected text.
(() => {
  window.addEventListener('message', (ev) => {
    if (ev.origin !== location.origin) return;
    if (ev.source !== window && ev.source !== window.parent) return;
    const d = ev.data || {};
    if (d.type === 'KOLM_AI_INSTANCE') chrome.runtime.sendMessage({ type: 'instance-detected', instance: { ...d, origin: location.origin } }).catch(() => {});
    if (d.type === 'KOLM_AI_ACTIVE_ASSISTANT') chrome.runtime.sendMessage({ type: 'active-assistant', assistant: { ...d, origin: location.origin } }).catch(() => {});
    if (d.type === 'KOLM_AI_BROWSER_MCP_BOOTSTRAP') chrome.runtime.sendMessage({ type: 'bootstrap-result', bootstrap: { ...d, origin: location.origin } }).catch(() => {});
  });

  if (window.top !== window) return;
  let bubble = null;
  let enabled = true;
  chrome.storage.local.get('kolmSmartBubbleEnabled').then((got) => {
    enabled = got.kolmSmartBubbleEnabled !== false;
  }).catch(() => {});

  function hide() {
    bubble?.remove();
    bubble = null;
  }

  document.addEventListener('mouseup', (ev) => {
    if (!enabled || (bubble && bubble.contains(ev.target))) return;
    const text = String(window.getSelection() || '').trim();
    hide();
    if (!text) return;
    bubble = document.createElement('button');
    bubble.type = 'button';
    bubble.textContent = 'KOLM AI fragen';
    bubble.style.cssText = `position:fixed;z-index:2147483647;left:${ev.clientX + 8}px;top:${ev.clientY + 8}px;`
      + 'padding:4px 8px;border-radius:6px;border:1px solid #1f3a8a;background:#fff;color:#1f3a8a;font:12px sans-serif;cursor:pointer';
    bubble.addEventListener('click', () => {
      chrome.runtime.sendMessage({ type: 'execute-context-prompt', prompt: 'Erkläre mir die folgende Auswahl in einfachen Worten:\n\n' + text }).catch(() => {});
      hide();
    });
    document.documentElement.appendChild(bubble);
  });
  document.addEventListener('keydown', hide);
})();
