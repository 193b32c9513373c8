#include "alert.hpp"

#include <algorithm>
#include <utility>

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
    a.message = ns_string(message);
    a.informative = ns_string(informative);
    for (const auto& b : buttons) a.buttons.push_back(ns_string(b));
    a.icon = app.context().default_window_icon;
    return app.dialogs().run_alert(a);
}

std::string ns_string(std::string_view text) {
    std::string out(text);
    std::erase(out, '\0');
    return out;
}

}  // namespace alert
