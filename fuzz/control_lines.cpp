// Control lines are whatever the engine prints on its standard output.
#include <cmath>

#include "capture_access.hpp"
#include "check.hpp"
#include "engine_output.hpp"
#include "reveal.hpp"
#include "share.hpp"

namespace {
// Neither a quote nor a backslash is in this set; check_reveal relies on that when it looks for
// the id unescaped in the script.
bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
}

void check_reveal(std::string_view line) {
    const auto id = reveal::parse(line);
    if (!id) return;
    FUZZ_CHECK(!id->empty() && id->size() <= 200);
    for (char c : *id) FUZZ_CHECK(id_char(c));
    // The id stands inside the script's string as it is: nothing it holds can
    // close the string.
    FUZZ_CHECK(reveal::script(*id).find("\"" + *id + "\"") != std::string::npos);
}

void check_share(std::string_view line) {
    const auto request = share::parse(line);
    if (!request) return;
    FUZZ_CHECK(request->path.starts_with('/'));
    // NaN fails this too, since a comparison with NaN is false.
    FUZZ_CHECK(request->zoom > 0);
    for (double v : {request->x, request->y, request->width, request->height, request->zoom})
        FUZZ_CHECK(std::isfinite(v));
    for (bool flipped : {false, true}) {
        const auto a = share::anchor({800, flipped}, *request);
        FUZZ_CHECK(!std::isnan(a.rect.x) && !std::isnan(a.rect.y));
        // These comparisons also reject NaN, so only x and y need the explicit test above. An
        // infinite value would pass here.
        FUZZ_CHECK(a.rect.width > 0 && a.rect.height > 0);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int uninstall = 0, capture = 0, choose = 0, reveal_photo = 0, share_file = 0;
    // Each command counts its actions.
    auto counting = [](bool matched, int& count) -> std::function<void()> {
        // An empty function stands for "not this command". A match returns an action that holds a
        // reference to a local counter, so it must not run after this call returns.
        if (!matched) return {};
        return [&count] { ++count; };
    };
    // The handlers are matched to the members by position, so their order here must follow the
    // struct's. The reveal and share handlers also check the parsed values of each line they are
    // given, whether or not the returned action ever runs.
    const main_::ControlLines commands{
        [&](std::string_view l) { return counting(l.find("clipvane:uninstall-request") != l.npos, uninstall); },
        [&](std::string_view l) { return counting(capture_access::parse(l).has_value(), capture); },
        [&](std::string_view l) { return counting(l.find("clipvane:choose-video") != l.npos, choose); },
        [&](std::string_view l) {
            check_reveal(l);
            return counting(reveal::parse(l).has_value(), reveal_photo);
        },
        [&](std::string_view l) {
            check_share(l);
            return counting(share::parse(l).has_value(), share_file);
        },
    };
    // The whole input goes in as one chunk. If two matching lines in it both ran the choose
    // action, choose would reach 2 and the check below would stop the run.
    main_::dispatch_control_lines(fuzz::text(data, size), commands);
    // One chunk acts on each command once at most.
    for (int n : {uninstall, capture, choose, reveal_photo, share_file}) FUZZ_CHECK(n <= 1);
    return 0;
}
