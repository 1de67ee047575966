// Calls into the desktop app. The native side answers each message with a promise; a native
// error rejects it. Pages outside the app window (a plain browser) have no handler at all.
export function callApp(method, ...args) {
  const handler = window.webkit?.messageHandlers?.kolmApp;
  if (!handler) {
    return Promise.reject(new Error("Die Desktop-App ist nicht erreichbar."));
  }
  try {
    return Promise.resolve(handler.postMessage({ method, args }));
  } catch (failure) {
    return Promise.reject(failure);
  }
}
