/*
 * Holds the script that builds window.kolmShell in a page, and decides whether a page belongs to
 * the saved instance. In the page, the shell functions and the drag listener hand their messages
 * to one post function, which sends them out as JSON text in a document event. On the native side,
 * FromSavedInstance reduces both addresses to scheme, host and port with ParseOrigin and compares
 * the results.
 */
#include "shell/webmenus/bridge.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace kolm::shell {

// An existing kolmShell object is extended, not replaced. setMenu sends its menus as JSON text
// inside the JSON message, and a missing or unserialisable value becomes '[]', the same as
// clearMenu. notify without a title sends nothing. The titlebar width is measured when the script
// runs (1000 pixels give 922), whereas the CSS variable follows later resizing. The ready event
// comes last, so its listeners find the finished object.
const char kBridgeScript[] = R"js((function () {
  var post = function (m) {
    try {
      document.dispatchEvent(new CustomEvent('kolm-shell-post', {detail: JSON.stringify(m)}));
    } catch (e) {}
  };
  var text = function (v) { return v ? String(v) : ''; };
  var shell = (window.kolmShell && typeof window.kolmShell === 'object') ? window.kolmShell : {};
  shell.edition = 'desktop';
  shell.platform = 'linux';
  shell.titlebar = {x: 78, y: 0, width: Math.max(0, window.innerWidth - 78), height: 32};
  shell.openAppSettings = function () { post({action: 'settings'}); };
  shell.notify = function (input) {
    input = input || {};
    var title = text(input.title), body = text(input.body);
    if (!title) return;
    post({action: 'notification', title: title, body: body});
  };
  shell.setMenu = function (menus) {
    var body;
    try { body = JSON.stringify(menus === undefined || menus === null ? [] : menus); }
    catch (e) { body = '[]'; }
    if (typeof body !== 'string') body = '[]';
    post({action: 'menu', body: body});
  };
  shell.clearMenu = function () { post({action: 'menu', body: '[]'}); };
  shell.capabilities = ['notify', 'menu', 'openAppSettings'];
  window.kolmShell = shell;

  var root = document.documentElement;
  if (root) {
    root.classList.add('kolm-desktop');
    root.setAttribute('data-kolm-shell', 'desktop');
    root.setAttribute('data-kolm-platform', 'linux');
    root.style.setProperty('--kolm-titlebar-x', '78px');
    root.style.setProperty('--kolm-titlebar-y', '0px');
    root.style.setProperty('--kolm-titlebar-width', 'calc(100vw - 78px)');
    root.style.setProperty('--kolm-titlebar-height', '32px');
  }
  if (!document.getElementById('kolm-desktop-drag')) {
    var style = document.createElement('style');
    style.id = 'kolm-desktop-drag';
    var inner = 'a,button,input,select,textarea,summary,label';
    style.textContent =
      '.kolm-desktop [data-kolm-drag]{-webkit-app-region:drag;app-region:drag;}' +
      '.kolm-desktop [data-kolm-no-drag],' +
      inner.split(',').map(function (t) { return '.kolm-desktop [data-kolm-drag] ' + t; }).join(',') +
      '{-webkit-app-region:no-drag;app-region:no-drag;}';
    (document.head || root).appendChild(style);
  }
  try { window.localStorage.setItem('kolm:desktop-shell', '1'); } catch (e) {}
  if (!window.__kolmDragInstalled) {
    window.__kolmDragInstalled = true;
    window.addEventListener('mousedown', function (e) {
      if (e.button !== 0 || !e.target || !e.target.closest) return;
      var t = e.target;
      if (!t.closest('[data-kolm-drag]')) return;
      if (t.closest('[data-kolm-no-drag],button,a,input,select,textarea,summary,label,[contenteditable=true]')) return;
      post({action: 'drag'});
    }, true);
  }
  window.dispatchEvent(new Event('kolm-shell-ready'));
})();)js";

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Origin {
  bool ok = false;
  std::string scheme, host;  // host with the port as written, lower case
};

Origin ParseOrigin(std::string_view address) {
  Origin o;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  std::string text(address);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return o;
  auto part = [&](CURLUPart what) {
    char* raw = nullptr;
    std::string out;
    // libcurl allocates the part, so it is copied and then freed. A part that is absent, such as a
    // port not written in the address, stays empty.
    if (curl_url_get(u.get(), what, &raw, 0) == CURLUE_OK && raw) out = raw;
    curl_free(raw);
    return out;
  };
  o.scheme = ToLowerAscii(part(CURLUPART_SCHEME));
  o.host = ToLowerAscii(part(CURLUPART_HOST));
  std::string port = part(CURLUPART_PORT);
  if (!port.empty()) o.host += ":" + port;
  o.ok = true;
  return o;
}

}  // namespace

bool FromSavedInstance(std::string_view saved, std::string_view page) {
  Origin s = ParseOrigin(saved);
  if (!s.ok || s.host.empty()) return false;
  Origin p = ParseOrigin(page);
  return p.ok && p.scheme == s.scheme && p.host == s.host;
}

}  // namespace kolm::shell
