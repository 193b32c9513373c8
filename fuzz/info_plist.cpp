// The Info file comes with whatever bundle the tool is installed in.
#include "bundle_info.hpp"
#include "check.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = handoff::readPlistStrings(fuzz::text(data, size));
    if (!info) return 0;
    for (const auto& [key, value] : *info) {
        FUZZ_CHECK(text::is_utf8(key));
        FUZZ_CHECK(text::is_utf8(value));
    }
    return 0;
}
