// Scripts the backend puts into every page before the page's own.
#pragma once

#include <string>

namespace platform::gtk {

/// The script world that holds the bridge. Page script never runs in it,
/// and the shell's scripts run in it only in the top frame, so no frame
/// inside the page can reach the bridge: WebKitGTK does not say which frame
/// sent a message, and a call is judged by the top page's origin.
inline constexpr const char* bridge_world = "clipvane";

/// Page side of the bridge, in the page's own world of the top frame:
/// `window.__clipvane.invoke(command)` gives a promise of the command's
/// answer. The call travels as a DOM event on the top document, which only
/// the top page (and frames of its own origin) can reach.
inline const std::string& invoke_script() {
    static const std::string s = R"JS((function () {
  "use strict";
  var pending = new Map();
  var next = 0;
  document.addEventListener("clipvane-bridge-reply", function (e) {
    var r;
    try { r = JSON.parse(e.detail); } catch (x) { return; }
    var p = r && pending.get(r.id);
    if (!p) return;
    pending.delete(r.id);
    if (r.ok) p.resolve(r.value === undefined ? null : r.value);
    else p.reject(new Error(String(r.error)));
  });
  Object.defineProperty(window, "__clipvane", {
    value: Object.freeze({
      invoke: function (cmd) {
        return new Promise(function (resolve, reject) {
          var id = ++next;
          pending.set(id, { resolve: resolve, reject: reject });
          document.dispatchEvent(new CustomEvent("clipvane-bridge-call",
            { detail: JSON.stringify({ id: id, cmd: cmd }) }));
        });
      }
    })
  });
})();
)JS";
    return s;
}

/// The bridge's own side, in the bridge world of the top frame: passes the
/// page's calls to the shell and hands the answers back.
inline const std::string& relay_script() {
    static const std::string s = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bridge = handlers && handlers.clipvane;
  if (!bridge) return;
  function reply(answer) {
    document.dispatchEvent(new CustomEvent("clipvane-bridge-reply", { detail: JSON.stringify(answer) }));
  }
  document.addEventListener("clipvane-bridge-call", function (e) {
    var call;
    try { call = typeof e.detail === "string" ? JSON.parse(e.detail) : null; } catch (x) { return; }
    if (!call || typeof call !== "object") return;
    var id = call.id;
    Promise.resolve()
      .then(function () { return bridge.postMessage({ cmd: call.cmd }); })
      .then(function (value) { reply({ id: id, ok: true, value: value }); },
            function (err) { reply({ id: id, ok: false, error: err && err.message ? err.message : String(err) }); });
  });
})();
)JS";
    return s;
}

/// Window moves from the page, in the bridge world of the top frame: a press
/// on an element marked data-clipvane-drag-region starts a window drag, a
/// double click on one toggles maximize. The double click is taken from its
/// second press (detail 2): once the first press has handed the pointer to
/// the window manager, the page may never see a "dblclick".
inline const std::string& drag_region_script() {
    static const std::string s = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bridge = handlers && handlers.clipvane;
  if (!bridge) return;
  function send(cmd) {
    try {
      var answer = bridge.postMessage({ cmd: cmd });
      if (answer && typeof answer.catch === "function") answer.catch(function () {});
    } catch (e) {}
  }
  document.addEventListener("mousedown", function (e) {
    var t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.hasAttribute("data-clipvane-drag-region")) return;
    e.preventDefault();
    send(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging");
  }, true);
})();
)JS";
    return s;
}

}  // namespace platform::gtk
