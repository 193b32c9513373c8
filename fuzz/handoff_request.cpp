// The handoff tool's request lines come from whatever starts it.
#include <memory>

#include "check.hpp"
#include "cloud/fake_store.hpp"
#include "tool.hpp"
#include "wire.hpp"

namespace {

// Long texts take their own road to the request reader: each "~" of the input stands for a run of
// base64 long enough to take it. Whatever the JSON reader alone accepts, the request reader must
// accept, with the same top-level members and texts.
void reads_as_the_json_reader(std::string_view input) {
    std::string text;
    for (const char c : input) {
        if (c == '~') text.append(1100, 'Q');
        else text.push_back(c);
    }
    if (text.find('\0') != std::string::npos) return;  // the JSON reader stops at a NUL
    const auto reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (reference.is_discarded() || !reference.is_object()) return;
    const auto request = handoff::parseRequestObject(text);
    FUZZ_CHECK(request.has_value());
    FUZZ_CHECK(request->size() == reference.size());
    for (const auto& [key, value] : reference.items()) {
        const auto it = request->find(key);
        FUZZ_CHECK(it != request->end());
        if (value.is_string()) FUZZ_CHECK(it->second.text == value.get_ref<const std::string&>());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reads_as_the_json_reader(fuzz::text(data, size));

    // A fresh store each time, so every input replays the same way.
    auto cloud = std::make_shared<cloud::FakeCloud>();
    handoff::ToolState state{"iCloud.com.orvento.clipvane", cloud, {"clipvane-sync"}};
    state.now = [] { return cloud::Date{1772357400}; };

    const auto reply = handoff::handleLine(state, fuzz::text(data, size));
    const auto line = handoff::serializeReply(reply);
    FUZZ_CHECK(line.has_value());
    FUZZ_CHECK(line->find('\n') == std::string::npos);
    // A reply reads back as a JSON object with "ok", keys sorted, that
    // writes out as the same line again.
    const auto back = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(back.is_object() && back.contains("ok") && back["ok"].is_boolean());
    FUZZ_CHECK(handoff::serializeReply(back) == line);
    if (!back["ok"].get<bool>()) FUZZ_CHECK(back.contains("error") && back["error"].is_string());
    std::string previous;
    for (const auto& [key, value] : back.items()) {
        FUZZ_CHECK(previous.empty() || previous < key);
        previous = key;
    }
    return 0;
}
