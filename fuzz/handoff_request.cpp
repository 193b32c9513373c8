// The handoff tool's request lines come from whatever starts it.
#include <memory>

#include "check.hpp"
#include "cloud/fake_store.hpp"
#include "tool.hpp"
#include "wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
