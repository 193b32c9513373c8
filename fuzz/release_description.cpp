// The release description comes from the update server.
#include "check.hpp"
#include "release.hpp"

using namespace platform::updater::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With exceptions off, malformed JSON yields a discarded value, which ends the run quietly
    // below instead of throwing.
    const auto value = nlohmann::json::parse(fuzz::text(data, size), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return 0;
    const auto description = read_description(value);
    if (!description) {
        FUZZ_CHECK(!description.error().empty());
        return 0;
    }
    // A version text still reading "v1.2.3" would stop the run here.
    FUZZ_CHECK(!description->version_text.starts_with('v'));
    if (description->pub_date) FUZZ_CHECK(check_rfc3339(*description->pub_date).has_value());
    const auto entry = choose_platform(*description, {"linux-x86_64", "darwin-aarch64"});
    // Finding no entry for these platforms is fine; a chosen one must carry an accepted URL.
    if (entry) FUZZ_CHECK(check_url(entry->url).has_value());
    return 0;
}
