// The update module: update checks at launch, in the background and from the
// menu; the download with its progress in the menu item; the installation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/menu.hpp"

namespace updates {

/// True while an update check or download runs.
struct UpdateCheck {
    std::atomic<bool> busy{false};
};

/// The "check_updates" menu item, whose text shows the update status.
struct CheckMenu {
    platform::MenuItem item;
};

/// Limit on each whole request to the update server.
inline constexpr std::chrono::seconds request_timeout{30};
/// Pause of the update thread before each background pass.
inline constexpr std::chrono::seconds background_period{21600};

/// Per received piece of the archive: its length and the expected total.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using Bytes = std::vector<std::uint8_t>;

/// A newer release, as the updater's check offers it.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    /// Downloads the archive and verifies its signature (blocks); calls the
    /// second function once after the last piece.
    std::function<std::expected<Bytes, std::string>(const OnChunk&, const std::function<void()>&)> download;
    /// Replaces the installed bundle with the verified archive (blocks).
    std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)> install;
};

/// Covers the main window's page while the engine is stopped and the bundle
/// replaced; the page never gets it removed, and running it again adds nothing.
inline constexpr std::string_view installing_overlay = R"js((function () {
  if (document.getElementById('cv-installing')) return;
  var overlay = document.createElement('div');
  overlay.id = 'cv-installing';
  overlay.setAttribute('role', 'status');
  overlay.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:grid;place-items:center;text-align:center;' +
    'background:Canvas;color:CanvasText;font:15px/1.5 -apple-system,BlinkMacSystemFont,sans-serif;';
  var box = document.createElement('div');
  var heading = document.createElement('p');
  heading.style.cssText = 'font-size:22px;font-weight:600;margin:0 0 6px';
  heading.textContent = 'Installing the update\u2026';
  var note = document.createElement('p');
  note.style.cssText = 'opacity:.65;margin:0';
  note.textContent = 'Clipvane will reopen in a moment.';
  box.appendChild(heading);
  box.appendChild(note);
  overlay.appendChild(box);
  document.body.appendChild(overlay);
})();)js";

/// What the update module needs of an updater: its check (blocks). No value
/// means no newer release.
struct Updater {
    std::function<std::expected<std::optional<Release>, std::string>()> check;
};

/// Where updaters come from. Absent from the managed state, the updater
/// facility serves with the compiled-in settings; tests register a
/// scripted one.
struct UpdaterSource {
    std::function<std::expected<Updater, std::string>(const platform::App&, std::chrono::nanoseconds timeout)> build;
};

/// An updater of the updater facility, from the compiled-in settings.
std::expected<Updater, std::string> facility_updater(const platform::App& app, std::chrono::nanoseconds timeout);

/// True when the updater settings hold a public key that is not blank.
bool configured(const platform::App& app);

/// Starts an update request as a task and returns at once; a request that
/// is already running is left alone.
void request(platform::App app, bool interactive);

/// The flow of one request; `done` receives its outcome (the finish step is
/// not part of it). Returns at once; the steps that block run on the
/// runtime's blocking pool, each handing its result on as a new task.
/// A successful installation restarts the application and `done` is never
/// called.
void run(const platform::App& app, bool interactive, std::function<void(std::expected<void, std::string>)> done);

/// Asks `question` with `action` and "Later"; `answer` (run as a task)
/// receives true only when the user chose `action`.
void confirm(const platform::App& app, std::string question, std::string_view action, std::function<void(bool)> answer);

/// Shows `text` with the single default button; nothing waits for it.
void message(const platform::App& app, std::string_view text);

/// Starts the update thread: forever, sleep the background period on the
/// application's clock, then one pass. Returns at once.
void schedule(platform::App app);

/// One background pass: announces a newer release in the menu item's text.
void notice(const platform::App& app);

}  // namespace updates
