// Signature files come from the update server.
#include <array>

#include "check.hpp"
#include "minisign.hpp"

using namespace platform::updater::detail;

namespace {
// A real key whose secret half is unknown: no input can be a valid signature.
constexpr std::string_view pubkey_file =
    "untrusted comment: minisign public key 1840E358C4EE519A\n"
    "RWSaUe7EWONAGEqgS9RrLcMKB+OA/U67r8qmzc1skd8YPtCPB5r44hzP\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = PublicKey::parse(pubkey_file);
    FUZZ_CHECK(key.has_value());
    const auto text = fuzz::text(data, size);
    const auto sig = Signature::parse(text);
    if (!sig) {
        FUZZ_CHECK(!sig.error().empty());
        return 0;
    }
    const std::array<std::uint8_t, 4> archive{1, 2, 3, 4};
    FUZZ_CHECK(!verify(*key, *sig, archive).has_value());
    (void)signed_version(sig->trusted_comment);
    (void)check_signed_version(sig->trusted_comment, "1.2.3", true);
    return 0;
}
