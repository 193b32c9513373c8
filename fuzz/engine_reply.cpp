// Engine replies are read off a loopback socket that any local process can
// answer on.
#include "check.hpp"
#include "engine_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto raw = fuzz::text(data, size);
    const auto reply = main_::interpret_reply(raw);
    if (!reply) {
        FUZZ_CHECK(!reply.error().empty());
        return 0;
    }
    // Only a 200 reply with a whole JSON body counts as an answer.
    FUZZ_CHECK(raw.find(" 200 ") != std::string_view::npos);
    FUZZ_CHECK(!reply->is_discarded());
    const auto body = raw.substr(raw.find("\r\n\r\n") + 4);
    FUZZ_CHECK(!body.starts_with("\xEF\xBB\xBF") && body.find('\0') == std::string_view::npos);
    return 0;
}
