// The chat address shown in the side panel.
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function chatUrl(cfg, prompt) {
  let base;
  if (UUID.test(cfg.botSpaceId || '')) base = cfg.domain + '/spaces/' + cfg.botSpaceId;
  else base = cfg.startUrl ? new URL(cfg.startUrl, cfg.domain + '/').href : cfg.domain + '/start';
  const u = new URL(base);
  u.searchParams.set('kolm_browser_mcp', '1');
  if (prompt) u.searchParams.set('message', prompt);
  return u.href;
}
