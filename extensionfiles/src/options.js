// Options page: the instance, AppShot and the inline bubble.
const form = document.getElementById('config');

async function load() {
  const st = await chrome.runtime.sendMessage({ type: 'get-state' });
  const c = st.config || {};
  form.domain.value = c.domain || '';
  form.mcpEndpoint.value = c.mcpEndpoint || '';
  form.startUrl.value = c.startUrl || '';
  form.useSessionAuth.checked = Boolean(c.useSessionAuth);
  const local = await chrome.storage.local.get(['kolmAppShotSettings', 'kolmSmartBubbleEnabled']);
  const a = local.kolmAppShotSettings || { enabled: true, shortcut: 'Alt+Shift+S' };
  form.appshotEnabled.checked = a.enabled !== false;
  form.appshotShortcut.value = a.shortcut || 'Alt+Shift+S';
  form.smartBubble.checked = local.kolmSmartBubbleEnabled !== false;
  document.getElementById('state').textContent = st.state?.message || 'Nicht verbunden';
}

form.addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const config = {
    domain: form.domain.value,
    mcpEndpoint: form.mcpEndpoint.value,
    startUrl: form.startUrl.value,
    useSessionAuth: form.useSessionAuth.checked,
  };
  if (form.apiKey.value.trim()) config.apiKey = form.apiKey.value;
  await chrome.runtime.sendMessage({ type: 'save-config', config });
  await chrome.storage.local.set({
    kolmAppShotSettings: { enabled: form.appshotEnabled.checked, shortcut: form.appshotShortcut.value.trim() || 'Alt+Shift+S' },
    kolmSmartBubbleEnabled: form.smartBubble.checked,
  });
  form.apiKey.value = '';
  document.getElementById('saved').hidden = false;
});

document.getElementById('connect').addEventListener('click', async () => {
  await chrome.runtime.sendMessage({ type: 'connect-now' });
  load();
});

load();
