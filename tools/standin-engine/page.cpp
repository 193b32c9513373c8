/*
 * Builds the engine's HTML from fixed text, with no shared mutable state, so several server
 * threads can call it at once. The full page is a constant head, a body tag naming the window kind
 * and a constant body whose script does the rest. In that script, clicks go out as JSON posts and
 * their HTTP status is shown, while DOM events come in, are shown and are posted back. A second,
 * script-free page stands for requests without a session.
 */
#include "page.hpp"

namespace murk {
namespace {

// The buttons post to /control/<name>, which prints the matching control
// line for the shell. The page also shows the last detail of each DOM event
// that the shell dispatches and the accent colour that the shell sets, so a
// person or a test can see what arrived; it also reports each of them to the
// engine, which logs them, so the run output shows them too.
constexpr std::string_view page_head = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Clipvane engine</title>
<style>
  :root { --accent: #2866d6; color-scheme: light dark; }
  /* The shell draws its window buttons over the top left corner. */
  body { font: 14px system-ui, sans-serif; margin: 2rem; padding-top: 2.5rem; }
  h1 { color: var(--accent); font-size: 1.4rem; }
  button { margin: .25rem; padding: .4rem .8rem; border: 1px solid var(--accent); border-radius: 6px; background: none; color: inherit; }
  input { margin: .25rem; }
  dt { font-weight: 600; margin-top: .6rem; }
  dd { margin: 0; font-family: ui-monospace, monospace; }
</style>
</head>
)html";

// Continues after the body tag that engine_page_html() writes, and closes it. The script sits last
// so that the elements it looks up already exist. Ids tie the parts together: an event name in the
// loop needs a dd with the id "event-" plus that name, or show() fails on null before report()
// runs. The observer watches only the root element's style attribute, so an accent changed through
// a class or style sheet is not picked up. A failed report is dropped silently, while a failed
// control request appears under "Last control".
constexpr std::string_view page_body = R"html(
<h1>Clipvane engine</h1>
<p>Stand-in engine for development and tests.</p>
<section>
  <button id="choose-video">Choose video</button>
  <label>Photo id <input id="photo-id" value="9F2C-41/L0/001"></label>
  <button id="reveal-photo">Reveal photo</button>
  <label>File <input id="share-path" value="/tmp/clip.mov"></label>
  <button id="share">Share</button>
  <button id="capture-access">Capture access</button>
  <button id="uninstall-request">Uninstall</button>
</section>
<dl>
  <dt>--accent</dt><dd id="accent"></dd>
  <dt>clipvane-menu</dt><dd id="event-clipvane-menu">none yet</dd>
  <dt>clipvane-drag</dt><dd id="event-clipvane-drag">none yet</dd>
  <dt>clipvane-imports</dt><dd id="event-clipvane-imports">none yet</dd>
  <dt>Last control</dt><dd id="control-status">none yet</dd>
</dl>
<script>
  const show = (id, text) => { document.getElementById(id).textContent = text; };
  const report = (name, detail) =>
    fetch('/page/event', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, detail }),
    }).catch(() => {});
  for (const name of ['clipvane-menu', 'clipvane-drag', 'clipvane-imports']) {
    window.addEventListener(name, (event) => {
      show('event-' + name, JSON.stringify(event.detail));
      report(name, event.detail);
    });
  }
  const readAccent = () =>
    show('accent', getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  readAccent();
  new MutationObserver(readAccent).observe(document.documentElement, { attributes: true, attributeFilter: ['style'] });

  async function control(name, body) {
    try {
      const reply = await fetch('/control/' + name, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body || {}),
      });
      show('control-status', name + ': ' + reply.status);
    } catch (error) {
      show('control-status', name + ': ' + error);
    }
  }
  const on = (id, action) => document.getElementById(id).addEventListener('click', action);
  on('choose-video', () => control('choose-video'));
  on('reveal-photo', () => control('reveal-photo', { id: document.getElementById('photo-id').value }));
  on('share', (event) => {
    const r = event.currentTarget.getBoundingClientRect();
    control('share', { x: r.x, y: r.y, width: r.width, height: r.height, zoom: 1,
                       path: document.getElementById('share-path').value });
  });
  on('capture-access', () => control('capture-access'));
  on('uninstall-request', () => control('uninstall-request'));
  report('page-ready', document.body.dataset.window);
</script>
</body>
</html>
)html";

}  // namespace

std::string engine_page_html(std::string_view window) {
    std::string html(page_head);
    html += "<body data-window=\"";
    // Only two fixed words can reach the markup, so `window` needs no escaping: "settings" gives
    // "settings", while an empty or unknown value gives "main". The script sends this attribute
    // back as the detail of its "page-ready" report.
    html += window == "settings" ? "settings" : "main";
    html += "\">";
    html += page_body;
    return html;
}

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view not_authenticated_html() {
    return R"html(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Clipvane engine</title></head>
<body>
<h1>Clipvane engine</h1>
<p>Not authenticated. Open this page from the Clipvane app.</p>
</body>
</html>
)html";
}

}  // namespace murk
