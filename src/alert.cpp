#include "alert.hpp"

#include <algorithm>
#include <utility>

#include "text/text.hpp"

namespace alert {

Sender::~Sender() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->closed = true;
    }
    slot_->cv.notify_all();
}

void Sender::send(bool value) {
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->closed || slot_->value) return;
        slot_->value = value;
    }
    slot_->cv.notify_all();
}

std::optional<bool> Receiver::recv() {
    std::unique_lock lock(slot_->mutex);
    slot_->cv.wait(lock, [&] { return slot_->value.has_value() || slot_->closed; });
    return slot_->value;
}

Receiver show(const platform::App& app, std::string_view message, std::string informative,
              std::vector<std::string> buttons) {
    auto slot = std::make_shared<detail::Slot>();
    // The posted job alone owns the sender: a job dropped unrun (the loop
    // has ended) closes the channel without a value.
    auto sender = std::make_shared<Sender>(slot);
    (void)app.run_on_main([app, sender, message = std::string(message), informative = std::move(informative),
                           buttons = std::move(buttons)] { sender->send(run(app, message, informative, buttons)); });
    return Receiver(std::move(slot));
}

bool run(const platform::App& app, std::string_view message, std::string_view informative,
         const std::vector<std::string>& buttons) {
    platform::Alert a;
    a.message = shown_text(message);
    a.informative = shown_text(informative);
    for (const auto& b : buttons) a.buttons.push_back(ns_string(b));
    a.icon = app.context().default_window_icon;
    return app.dialogs().run_alert(a);
}

std::string ns_string(std::string_view text) {
    std::string out(text);
    std::erase(out, '\0');
    return out;
}

std::string shown_text(std::string_view text) {
    // Release notes come from the update server and can run to megabytes:
    // laid out whole they would hold the main thread for many seconds and
    // push the dialog's buttons off the screen.
    std::string whole = ns_string(text);
    std::string_view rest = whole;
    for (std::size_t shown = 0; !rest.empty(); ++shown) {
        if (shown == max_shown_characters) {
            whole.resize(whole.size() - rest.size());
            whole += "\u2026";
            return whole;
        }
        rest.remove_prefix(text::decode_utf8(rest).length);
    }
    return whole;
}

}  // namespace alert
