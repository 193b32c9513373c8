// Camera and microphone permission, asked on the engine's behalf.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "clock.hpp"
#include "platform/app.hpp"
#include "platform/desktop.hpp"

namespace capture_access {

struct Wish {
    bool camera = false;
    bool microphone = false;
    bool operator==(const Wish&) const = default;
};

/// How long one question waits for the user.
inline constexpr std::chrono::milliseconds answer_wait = std::chrono::seconds(600);

/// The wish of a "clipvane:capture-access" line, or nothing.
std::optional<Wish> parse(std::string_view line);

/// Asks for `type` when its status is not determined yet, waits at most
/// `answer_wait` on `clock` for the answer and logs it (a missing answer as
/// false).
void ask(platform::CaptureAuthoriser& authoriser, platform::MediaType type, main_::Clock& clock);

/// On a detached thread: asks for the camera when wanted, then for the
/// microphone when wanted. Returns at once.
void request(std::shared_ptr<platform::CaptureAuthoriser> authoriser, bool camera, bool microphone,
             std::shared_ptr<main_::Clock> clock);

/// `request` with the application's authoriser and clock; nothing without
/// an authoriser.
void request(const platform::App& app, bool camera, bool microphone);

}  // namespace capture_access
