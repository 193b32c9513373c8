// The start-up link finder reads raw engine output.
#include "check.hpp"
#include "engine_log.hpp"
#include "text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto chunk = fuzz::text(data, size);
    const auto link = engine_log::find_link(chunk);
    if (!link) return 0;
    FUZZ_CHECK(link->starts_with("http://127.0.0.1:"));
    FUZZ_CHECK(link->find("token=") != std::string::npos);
    // The link is a piece of the chunk, and it holds no white space.
    FUZZ_CHECK(chunk.find(*link) != std::string_view::npos);
    FUZZ_CHECK(text::trim(*link) == *link);
    return 0;
}
