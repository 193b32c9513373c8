// The desktop services of the GTK backend: the accent colour from the XDG
// desktop portal or the GTK theme, the share popover, the file manager on
// the session bus, and the capture authoriser of an unsandboxed Linux
// process.
#pragma once

#include <chrono>
#include <memory>

#include <gio/gio.h>

#include "main_loop.hpp"
#include "platform/desktop.hpp"

namespace platform::gtk {

/// The portal's well-known name, object and interface for settings.
inline constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
inline constexpr const char* portal_settings = "org.freedesktop.portal.Settings";

/// The desktop's accent colour: the portal's "accent-color" in the
/// "org.freedesktop.appearance" namespace while it gives one, else the GTK
/// theme's selected-background colour. Follows the portal's SettingChanged
/// signal and changes of the GTK theme. Main thread only (calls from other
/// threads are carried there).
class GtkAccent final : public AccentSource, public std::enable_shared_from_this<GtkAccent> {
public:
    explicit GtkAccent(std::shared_ptr<MainLoop> loop);
    ~GtkAccent() override;
    std::optional<Rgb> current() override;
    void follow(std::function<void(std::optional<Rgb>)> changed) override;

    /// What a portal value means: a colour, "no accent colour" (the portal's
    /// word for components out of 0..1), or junk (wrong type, not finite).
    struct Reading {
        enum class Kind { Colour, Unset, Junk } kind = Kind::Junk;
        Rgb colour;
    };
    static Reading read_value(GVariant* value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// A GTK popover on the web view offering the file's applications (from GIO)
/// and "Show in Folder". One per view: a new request replaces its content.
class GtkSharePicker final : public SharePicker {
public:
    /// Key of the object data under which a view keeps its open popover.
    static constexpr const char* popover_key = "clipvane-share-popover";
    std::optional<ViewFrame> frame(void* view) override;
    void show(void* view, ViewRect anchor, AnchorEdge edge, const std::string& path) override;
};

/// The file manager's "org.freedesktop.FileManager1.ShowItems"; when no
/// file manager answers within `wait`, the folder opened with its default
/// application. The share popover's "Show in Folder" does the same.
class GtkFileManager final : public FileManager {
public:
    static constexpr std::chrono::milliseconds default_wait{5000};
    explicit GtkFileManager(std::shared_ptr<MainLoop> loop, std::chrono::milliseconds wait = default_wait);
    void show_item(const std::string& path) override;

private:
    std::shared_ptr<MainLoop> loop_;
    std::chrono::milliseconds wait_;
};

/// An unsandboxed desktop process has no per-application camera or
/// microphone permission: access is decided, and nothing is ever asked.
class LinuxAuthoriser final : public CaptureAuthoriser {
public:
    CaptureStatus status(MediaType) override { return CaptureStatus::Authorized; }
    void request(MediaType, std::function<void(bool)> answer) override { answer(true); }
};

}  // namespace platform::gtk
