// Redaction sees every byte the engine prints before it reaches the log.
#include "check.hpp"
#include "engine_log.hpp"

namespace {
constexpr std::string_view marker = "[REDACTED]";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string once = engine_log::redact(fuzz::text(data, size));
    for (auto at = once.find("token="); at != std::string::npos; at = once.find("token=", at + 1))
        FUZZ_CHECK(std::string_view(once).substr(at + 6).starts_with(marker));
    FUZZ_CHECK(engine_log::redact(once) == once);
    return 0;
}
