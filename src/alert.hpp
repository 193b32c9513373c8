// Native alerts: a message, an informative text and buttons, run on the main
// thread; the caller learns whether the first button was chosen.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace alert {

namespace detail {
struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> value;
    bool closed = false;
};
}  // namespace detail

/// The sending end of an answer channel; sends at most once. Destroying it
/// closes the channel, with or without a value.
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = delete;
    Sender(const Sender&) = delete;
    ~Sender();
    /// Sends `value`; a receiver that is gone simply never reads it.
    void send(bool value);

private:
    std::shared_ptr<detail::Slot> slot_;
};

/// The receiving end of an answer channel.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Slot> slot) : slot_(std::move(slot)) {}
    /// Waits, without a time limit, for the answer; nothing when the channel
    /// closed without one (the alert never ran).
    std::optional<bool> recv();

private:
    std::shared_ptr<detail::Slot> slot_;
};

/// Shows an alert from any thread without blocking: the answer (true when
/// the first of `buttons` was chosen) arrives on the returned receiver. When
/// the main thread no longer takes work, the receiver only reports the
/// channel closed.
Receiver show(const platform::App& app, std::string_view message, std::string informative,
              std::vector<std::string> buttons);

/// Builds and runs the alert modally; main thread only. True when the first
/// button was chosen. An empty `buttons` shows the single default button.
/// Both texts are shown as `shown_text` gives them.
bool run(const platform::App& app, std::string_view message, std::string_view informative,
         const std::vector<std::string>& buttons);

/// `text` with every NUL character removed; nothing else changes.
std::string ns_string(std::string_view text);

/// The most characters an alert's text shows.
inline constexpr std::size_t max_shown_characters = 10000;

/// `text` as an alert shows it: `ns_string(text)`, and past
/// `max_shown_characters` characters cut at a character boundary with "…"
/// after it. A character is a UTF-8 sequence, or one ill-formed sequence
/// (which the dialog shows as one replacement character).
std::string shown_text(std::string_view text);

}  // namespace alert
