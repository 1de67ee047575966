// The hub chat in a frame; holds the port that keeps the gateway alive.
const frame = document.getElementById('chat');
const statusLine = document.getElementById('status');
let chatOrigin = '';
let port = null;
let loaded = false;

function connectPort() {
  port = chrome.runtime.connect({ name: 'sidepanel' });
  port.onMessage.addListener(onPortMessage);
  port.onDisconnect.addListener(() => setTimeout(connectPort, 500));
}

function showStatus(state) {
  if (state && state.status === 'error') {
    statusLine.textContent = 'Browser MCP: ' + state.message;
    statusLine.hidden = false;
  } else if (state && state.status === 'waiting') {
    statusLine.textContent = 'Browser MCP: ' + state.message;
    statusLine.hidden = false;
  } else {
    statusLine.hidden = true;
  }
}

function post(msg) {
  if (chatOrigin && frame.contentWindow) frame.contentWindow.postMessage(msg, chatOrigin);
}

let appshotTries = 0;
function deliverAppShot(shot) {
  if (loaded) {
    post({ source: 'kolm-appshot-extension', type: 'attach-appshot', shot });
    return;
  }
  if (++appshotTries >= 5) {
    document.getElementById('appshot-wait').hidden = false;
    return;
  }
  setTimeout(() => deliverAppShot(shot), 5000);
}

function onPortMessage(msg) {
  if (msg.type === 'close') window.close();
  if (msg.type === 'mcp-status') showStatus(msg.state);
  if (msg.type === 'send-to-chat') post({ type: 'KOLM_AI_SEND_PROMPT', prompt: msg.prompt });
  if (msg.type === 'appshot') {
    appshotTries = 0;
    deliverAppShot(msg.shot);
  }
}

window.addEventListener('message', (ev) => {
  if (ev.source !== frame.contentWindow || ev.origin !== chatOrigin) return;
  const d = ev.data || {};
  if (d.type === 'KOLM_AI_INSTANCE') chrome.runtime.sendMessage({ type: 'instance-detected', instance: { ...d, origin: ev.origin } });
  if (d.type === 'KOLM_AI_ACTIVE_ASSISTANT') chrome.runtime.sendMessage({ type: 'active-assistant', assistant: { ...d, origin: ev.origin } });
  if (d.type === 'KOLM_AI_BROWSER_MCP_BOOTSTRAP') chrome.runtime.sendMessage({ type: 'bootstrap-result', bootstrap: { ...d, origin: ev.origin } });
  if (d.source === 'kolm-appshot-extension' && d.type === 'attachment-result' && d.ok) {
    chrome.storage.local.remove('pendingAppShot');
  }
});

async function start() {
  connectPort();
  setInterval(() => port?.postMessage({ type: 'ping' }), 20000);
  const st = await chrome.runtime.sendMessage({ type: 'get-state' });
  showStatus(st.state);
  if (!st.chatUrl) {
    document.getElementById('hint').hidden = false;
    frame.hidden = true;
    return;
  }
  let url = st.chatUrl;
  if (st.pendingChatPrompt) {
    const u = new URL(url);
    u.searchParams.set('message', st.pendingChatPrompt);
    url = u.href;
    chrome.storage.local.remove('pendingChatPrompt');
  }
  chatOrigin = new URL(url).origin;
  frame.addEventListener('load', () => {
    loaded = true;
    document.getElementById('fallback').hidden = true;
  });
  frame.src = url;
  const link = document.getElementById('open-tab');
  link.href = url;
  setTimeout(() => {
    if (!loaded) document.getElementById('fallback').hidden = false;
  }, 4000);
}

document.getElementById('open-options').addEventListener('click', () => chrome.runtime.openOptionsPage());
start();
