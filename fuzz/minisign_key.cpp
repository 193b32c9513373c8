// Public-key files are compiled in, but their reader is the same one that
// reads whatever a build setting points at.
#include "check.hpp"
#include "minisign.hpp"

using namespace platform::updater::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    const auto key = PublicKey::parse(text);
    if (!key) {
        FUZZ_CHECK(!key.error().empty());
        return 0;
    }
    // A key that parses verifies nothing that it did not sign.
    const auto sig = Signature::parse(text);
    if (sig) FUZZ_CHECK(!verify(*key, *sig, {}).has_value());
    return 0;
}
