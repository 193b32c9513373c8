// The dialog facility: blocking message dialogs and the open-file picker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/window.hpp"

namespace platform {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    /// Custom labels, confirming one first; empty means the single default OK.
    std::vector<std::string> buttons;
};

/// A native alert: application-modal, without a parent window, with the
/// application's icon.
struct Alert {
    std::string message;      ///< primary text
    std::string informative;  ///< secondary text
    /// Labels in order, the first being the action; empty shows the system's
    /// single default button.
    std::vector<std::string> buttons;
    /// The application's icon, 32 x 32 RGBA; other sizes are left out.
    std::span<const unsigned char> icon;
};

/// One chosen file: a local path, or a URL the picker could not map to one.
using PickedFile = std::variant<std::filesystem::path, std::string>;

struct FileDialog {
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;
    std::optional<Window> parent;
    bool multiple = false;
};

/// Answer of the picker: nothing when cancelled, else the chosen files.
using PickCallback = std::function<void(std::optional<std::vector<PickedFile>>)>;

/// Once the application is asked to end (a stop signal, an exit), every
/// dialog still open ends with its cancelling answer (false; a picker answers
/// nothing), whatever is clicked meanwhile, and a dialog asked after that
/// gives the same answer without showing: nothing a dialog would start
/// begins as the application ends.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    /// Shows the dialog and waits for the answer; true only when the first
    /// (confirming) button was chosen. Must not be called on the main thread.
    virtual bool blocking_message(const MessageDialog& dialog) = 0;
    /// Runs `alert` modally and returns once it is closed: true only when
    /// its first button was chosen. Main thread only.
    virtual bool run_alert(const Alert& alert) = 0;
    /// Shows the picker and returns at once; `done` runs on a thread of the
    /// facility's own once the user has answered.
    virtual void pick_files(FileDialog dialog, PickCallback done) = 0;
};

}  // namespace platform
