#include "json_text.hpp"

std::string json_text(const nlohmann::json& value) {
    // nlohmann's own dump already writes these bytes: std::map keeps keys in
    // byte order, its escapes are the short ones plus "\u%04x", and the
    // replace handler substitutes U+FFFD per maximal invalid subpart (the
    // same sequences that a lossy UTF-8 decode replaces).
    return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}
