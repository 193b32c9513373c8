// Scripts the backend puts into every page before the page's own.
#pragma once

#include <string>

namespace platform::gtk {

/// Window moves from the page: a press on an element marked
/// data-clipvane-drag-region starts a window drag, a double click on one
/// toggles maximize. The double click is taken from its second press
/// (detail 2): once the first press has handed the pointer to the window
/// manager, the page may never see a "dblclick".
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
