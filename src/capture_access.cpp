/*
 * Recognises the engine's capture command and puts the matching permission questions to the
 * platform. `parse` turns a line into a wish, whose two flags `request` takes; `request` starts a
 * detached thread that runs `ask` for each wanted device, and `ask` blocks there on a channel
 * shared with the authoriser's callback.
 */
#include "capture_access.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "diag.hpp"
#include "text/text.hpp"

namespace capture_access {

namespace {

constexpr std::string_view command = "clipvane:capture-access";

// One answer, shared by the waiting thread and the authoriser's callback; a
// late answer lands here after the waiter has gone and is dropped with it.
struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> value;
};

// Length of the white-space code point at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    // A UTF-8 code point has at most four bytes, so longer prefixes need no try.
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n)
        if (text::trim(s.substr(0, n)).empty()) return n;
    return 0;
}

}  // namespace

std::optional<Wish> parse(std::string_view line) {
    auto text = text::trim(line);
    if (!text.starts_with(command)) return std::nullopt;
    text.remove_prefix(command.size());
    Wish wish;
    bool any = false;
    while (!text.empty()) {
        if (auto n = leading_space(text)) {
            text.remove_prefix(n);
            continue;
        }
        // Never empty: `text` starts with no white space here, so each round consumes something.
        std::size_t end = 0;
        while (end < text.size() && leading_space(text.substr(end)) == 0) ++end;
        auto word = text.substr(0, end);
        text.remove_prefix(end);
        // One unknown word voids the whole line: "camera screen" gives nothing, not a wish for the
        // camera.
        if (word == "camera") wish.camera = true;
        else if (word == "microphone") wish.microphone = true;
        else return std::nullopt;
        any = true;
    }
    // The bare command is no wish, so a returned one has at least one flag set.
    if (!any) return std::nullopt;
    return wish;
}

void ask(platform::CaptureAuthoriser& authoriser, platform::MediaType type, main_::Clock& clock) {
    if (authoriser.status(type) != platform::CaptureStatus::NotDetermined) return;
    // The callback holds its own reference, so an answer after the time-out still finds a live
    // mutex.
    auto channel = std::make_shared<Channel>();
    authoriser.request(type, [channel](bool granted) {
        std::lock_guard lock(channel->mutex);
        // The first answer stands; a repeated callback changes nothing.
        if (!channel->value) channel->value = granted;
        channel->cv.notify_all();
    });
    bool granted = false;
    {
        std::unique_lock lock(channel->mutex);
        if (clock.wait_for(lock, channel->cv, answer_wait, [&] { return channel->value.has_value(); }))
            granted = *channel->value;
    }
    diag::write(std::string("[shell] capture access answered: ") + (granted ? "true" : "false") + "\n");
}

void request(std::shared_ptr<platform::CaptureAuthoriser> authoriser, bool camera, bool microphone,
             std::shared_ptr<main_::Clock> clock) {
    if (!authoriser) return;
    try {
        std::thread([authoriser = std::move(authoriser), camera, microphone, clock = std::move(clock)] {
            // One question at a time: the microphone's waits until the camera's is answered or
            // times out, so both take up to 1200 s.
            if (camera) ask(*authoriser, platform::MediaType::Video, *clock);
            if (microphone) ask(*authoriser, platform::MediaType::Audio, *clock);
        }).detach();
    } catch (const std::system_error&) {
        // Losing one request beats stopping the engine output task with it.
        diag::write("failed to spawn thread\n");
    }
}

void request(const platform::App& app, bool camera, bool microphone) {
    request(app.desktop().capture, camera, microphone, main_::clock_of(app));
}

}  // namespace capture_access
