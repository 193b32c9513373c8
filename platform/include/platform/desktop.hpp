// Desktop services the shell's integration modules use: the user's accent
// colour, the share picker, the camera and microphone permission, the file
// manager and the Trash. A backend leaves a service empty when its desktop
// has none; callers then do nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/trash.hpp"

namespace platform {

/// An sRGB colour; components are 0 to 1 when the source keeps to its word.
struct Rgb {
    double red = 0, green = 0, blue = 0;
};

/// The desktop's accent colour.
class AccentSource {
public:
    virtual ~AccentSource() = default;
    /// The colour now, or nothing when the desktop offers none. Main thread.
    virtual std::optional<Rgb> current() = 0;
    /// Calls `changed` on the main thread with the new colour (nothing when
    /// there is none) each time the desktop reports a change. Kept for the
    /// rest of the process.
    virtual void follow(std::function<void(std::optional<Rgb>)> changed) = 0;
};

/// A rectangle in a view's own coordinates.
struct ViewRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ViewRect&) const = default;
};

/// The side of the anchor the picker opens at, in the view's coordinates.
enum class AnchorEdge { MinY = 1, MaxY = 3 };

/// What a native view tells about its own coordinates.
struct ViewFrame {
    double height = 0;     ///< height of the view's bounds
    bool flipped = false;  ///< whether y grows downwards
};

/// The system's share picker for one file.
class SharePicker {
public:
    virtual ~SharePicker() = default;
    /// The frame of `view` (a backend's native view), or nothing when the
    /// picker cannot use it. Main thread.
    virtual std::optional<ViewFrame> frame(void* view) = 0;
    /// Offers `path` to the user's applications, pointing at `anchor` in
    /// `view` and opening at `edge`. Main thread; nothing is reported back.
    virtual void show(void* view, ViewRect anchor, AnchorEdge edge, const std::string& path) = 0;
};

enum class MediaType { Video, Audio };

/// The system's capture permission states; only NotDetermined leads to a question.
enum class CaptureStatus : int { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

/// Camera and microphone permission of this application.
class CaptureAuthoriser {
public:
    virtual ~CaptureAuthoriser() = default;
    virtual CaptureStatus status(MediaType type) = 0;
    /// Asks the user. `answer` is called at most once, on any thread, with
    /// whether access was granted; it may never be called.
    virtual void request(MediaType type, std::function<void(bool granted)> answer) = 0;
};

/// The user's file manager.
class FileManager {
public:
    virtual ~FileManager() = default;
    /// Shows `path` selected in its folder; when no file manager answers in
    /// a few seconds, opens that folder with the desktop's default handler.
    /// Off the main thread, returns once one of the two has been asked for
    /// (or that time has passed); on it, at once. Reports nothing back.
    virtual void show_item(const std::string& path) = 0;
};

/// The services of one backend; an empty pointer is a service it lacks.
struct Desktop {
    std::shared_ptr<AccentSource> accent;
    std::shared_ptr<SharePicker> share;
    std::shared_ptr<CaptureAuthoriser> capture;
    std::shared_ptr<FileManager> files;
    std::shared_ptr<Trash> trash;
};

}  // namespace platform
