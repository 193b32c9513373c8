// The dialog facility on GTK: message dialogs and the open-file picker.
#pragma once

#include <map>
#include <memory>

#include <gtk/gtk.h>

#include "main_loop.hpp"
#include "platform/dialog.hpp"

namespace platform::gtk {

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(std::shared_ptr<MainLoop> loop) : loop_(std::move(loop)) {}

    /// Runs the dialog on the main thread while the caller waits; false when
    /// the loop has ended. On the main thread itself the dialog runs in a
    /// nested loop, which the loop's `quit` ends with the cancelling answer.
    bool blocking_message(const MessageDialog& dialog) override;
    /// Off the main thread the caller waits, as with `blocking_message`.
    bool run_alert(const Alert& alert) override;
    void pick_files(FileDialog dialog, PickCallback done) override;

    /// Closes every picker still open, each answering "nothing"; main thread,
    /// once the loop has ended.
    void end_pickers();

    /// A picker's answer on its way: the caller's callback and where the
    /// picker is listed while open.
    struct Picking;
    /// Pickers on screen; main thread only.
    using OpenPickers = std::map<GtkFileChooserNative*, Picking*>;

private:
    std::shared_ptr<MainLoop> loop_;
    std::shared_ptr<OpenPickers> open_pickers_ = std::make_shared<OpenPickers>();
};

}  // namespace platform::gtk
