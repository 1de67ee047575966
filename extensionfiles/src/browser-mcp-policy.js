// Who may speak for an instance, and how requests to the gateway authenticate.
export function sameOrigin(a, b) {
  try {
    return new URL(a).origin === new URL(b).origin;
  } catch {
    return false;
  }
}

// With a key the browser's cookies stay out of the request; without one they go along.
export function requestInit(cfg, sessionId, extra = {}) {
  const headers = { ...(extra.headers || {}) };
  if (cfg.apiKey) headers.Authorization = 'Bearer ' + cfg.apiKey;
  if (sessionId) headers['Mcp-Session-Id'] = sessionId;
  return { ...extra, headers, credentials: cfg.apiKey ? 'omit' : 'include' };
}

export function isAuthError(status) {
  return status === 401 || status === 403;
}
