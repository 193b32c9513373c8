// The dialog facility on GTK: message dialogs and the open-file picker.
#pragma once

#include <memory>

#include "main_loop.hpp"
#include "platform/dialog.hpp"

namespace platform::gtk {

/// Runs `alert` as a GTK message dialog; main thread only.
bool run_alert(const Alert& alert);

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(std::shared_ptr<MainLoop> loop) : loop_(std::move(loop)) {}

    /// Runs the dialog on the main thread while the caller waits; false when
    /// the loop has ended. On the main thread itself the dialog runs in a
    /// nested loop.
    bool blocking_message(const MessageDialog& dialog) override;
    /// Off the main thread the caller waits, as with `blocking_message`.
    bool run_alert(const Alert& alert) override;
    void pick_files(FileDialog dialog, PickCallback done) override;

private:
    std::shared_ptr<MainLoop> loop_;
};

}  // namespace platform::gtk
