/*
 * Decides whether a downloaded archive was signed with the key pair of a given public key and,
 * when the signature names a version, whether that is the announced one. Control enters at
 * `verify_update`, which decodes the two outer base64 texts, parses the files inside them and
 * passes the results to `verify` and then to `check_signed_version`. That order matters: the
 * version is read from the trusted comment, which proves nothing until the global signature over
 * it has been checked. The first failure ends the run, and its text goes back to the caller.
 */
#include "minisign.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "text/base64.hpp"
#include "text/text.hpp"
#include "semver.hpp"

namespace platform::updater::detail {
namespace {

// One text serves for a wrong line count, a wrong comment prefix, a line that does not decode to
// its size, and a key file that is not UTF-8, so a caller cannot tell these apart.
constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Gives the byte's decimal number, so '!' becomes "33". The cast to unsigned char comes first
// because a plain char may be signed, and 0xFF would then turn into 4294967295.
std::string byte_text(char c) { return std::to_string(static_cast<unsigned>(static_cast<unsigned char>(c))); }

// The views point into `s`, which must outlive them. "a\r\nb\n" gives "a" and "b". Blank lines at
// the start or in the middle are kept, so they count towards the exact number of lines the parsers
// ask for.
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t nl = s.find('\n', start);
        std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Trailing empty lines (the file's last line feed) carry nothing.
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// A base64 line of a minisign file that must decode to exactly `size` bytes.
std::expected<std::vector<std::uint8_t>, std::string> decode_line(std::string_view line, std::size_t size) {
    auto bytes = base64_decode(text::trim_ascii(line, " \t"));
    // The exact size lets the parsers copy from fixed offsets without testing bounds again.
    if (!bytes || bytes->size() != size) return std::unexpected(std::string(invalid_encoding));
    return bytes;
}

void sodium_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init returns 1 when the library was already set up elsewhere, so only a negative
        // result is a failure.
        if (sodium_init() < 0) std::abort();  // no safe way to verify without it
    });
}

// The BLAKE2b-512 digest of `data` that a prehashed signature signs. OpenSSL's takes half the
// time of libsodium's on an archive of a hundred megabytes; libsodium's serves where OpenSSL's
// build offers none.
std::array<std::uint8_t, 64> prehash(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) == 1 &&
        length == digest.size())
        return digest;
    // The failure stays off the thread's error queue, where a later TLS error would be read with it.
    ERR_clear_error();
    // With no key and an output length of 64 this is the same function as EVP_blake2b512. The
    // length is an input of BLAKE2b itself, so a shorter digest would be a different value, not a
    // prefix of this one.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    return digest;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view s) {
    auto bytes = base64::decode(s, base64::Tail::Canonical);
    if (bytes) return std::move(*bytes);
    const base64::DecodeError& e = bytes.error();
    const auto at = [&](std::string_view what) {
        return std::string(what) + byte_text(static_cast<char>(e.byte)) + ", offset " + std::to_string(e.offset) + ".";
    };
    switch (e.kind) {
        case base64::DecodeError::Kind::Symbol: return std::unexpected(at("Invalid symbol "));
        case base64::DecodeError::Kind::LastSymbol: return std::unexpected(at("Invalid last symbol "));
        case base64::DecodeError::Kind::Length:
            return std::unexpected("Invalid input length: " + std::to_string(e.offset));
        case base64::DecodeError::Kind::Padding: break;
    }
    return std::unexpected(std::string("Invalid padding"));
}

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view file) {
    auto lines = split_lines(file);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(std::string(invalid_encoding));
    // Two bytes of algorithm tag, eight of key identifier and 32 of Ed25519 key make 42, hence the
    // offsets 2 and 10 in the copies below.
    auto bytes = decode_line(lines[1], 2 + 8 + 32);
    if (!bytes) return std::unexpected(bytes.error());
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected(std::string("This signature algorithm is not supported by this implementation"));
    PublicKey k;
    std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(k.key.data(), bytes->data() + 10, 32);
    return k;
}

std::expected<Signature, std::string> Signature::parse(std::string_view file) {
    auto lines = split_lines(file);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string(invalid_encoding));
    // 74 bytes: tag, key identifier and a 64-byte signature. The global signature line carries
    // neither tag nor identifier and is the bare 64 bytes.
    auto sig = decode_line(lines[1], 2 + 8 + 64);
    if (!sig) return std::unexpected(sig.error());
    auto global = decode_line(lines[3], 64);
    if (!global) return std::unexpected(global.error());
    Signature s;
    // The case of the second letter picks the algorithm: "Ed" signs the data itself, "ED" its
    // digest. `verify` follows this flag; a public key carries "Ed" either way.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
    else return std::unexpected(std::string("Unexpected signature algorithm"));
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    s.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> data) {
    sodium_once();
    // The identifier only tells which key pair was meant. Comparing it first gives a mistaken key
    // its own message instead of the general failure below.
    if (sodium_memcmp(key.key_id.data(), sig.key_id.data(), key.key_id.size()) != 0)
        return std::unexpected(std::string("The signature was created with a different key than the one provided"));
    const std::string failed = "The signature verification failed";
    int rc;
    if (sig.prehashed) {
        const auto digest = prehash(data);
        rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (rc != 0) return std::unexpected(failed);
    // The global signature binds the trusted comment to this signature.
    std::vector<std::uint8_t> global_msg(sig.signature.begin(), sig.signature.end());
    // The comment enters without its prefix, directly after the 64 raw signature bytes. A changed
    // comment, or one taken from another signature, makes the check below fail.
    global_msg.insert(global_msg.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_msg.data(), global_msg.size(),
                                    key.key.data()) != 0)
        return std::unexpected(failed);
    return {};
}

// For "timestamp:1\tversion:1.2.0" the first field does not match, `start` moves behind the tab,
// and the second field yields "1.2.0".
std::optional<std::string> signed_version(std::string_view comment) {
    std::size_t start = 0;
    while (true) {
        std::size_t tab = comment.find('\t', start);
        std::string_view field =
            comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        // Eight is the length of "version:". A field with nothing after the colon still counts as
        // present and gives an empty string, not nullopt.
        if (field.starts_with("version:")) return std::string(field.substr(8));
        if (tab == std::string_view::npos) return std::nullopt;
        start = tab + 1;
    }
}

// `required` matters only when the comment has no version field. A field that is there must match
// the announced version even when `required` is false.
std::expected<void, std::string> check_signed_version(std::string_view comment, std::string_view release_version,
                                                      bool required) {
    auto signed_text = signed_version(comment);
    if (!signed_text) {
        if (!required) return {};
        return std::unexpected(std::string(
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."));
    }
    auto a = semver::Version::parse(semver::strip_leading_v(*signed_text));
    auto b = semver::Version::parse(semver::strip_leading_v(release_version));
    // When either side is not a semantic version, the two texts are compared as given, a leading
    // "v" included.
    bool same = (a && b) ? *a == *b : *signed_text == release_version;
    if (same) return {};
    return std::unexpected("The update was signed for version " + *signed_text +
                           " but the update endpoint announced version " + std::string(release_version) +
                           ". The endpoint response may have been tampered with to force installing a different "
                           "release.");
}

std::expected<void, std::string> verify_update(std::string_view pubkey_b64, std::string_view signature_b64,
                                               std::span<const std::uint8_t> data, std::string_view release_version,
                                               bool require_signed_version) {
    // Base64 is undone twice on the way to the key: here for the whole file, then in `decode_line`
    // for the key line inside it. The signature takes the same path.
    auto key_file = base64_decode(pubkey_b64);
    if (!key_file) return std::unexpected(key_file.error());
    // A view into `key_file`, which has to stay alive until `PublicKey::parse` has copied the
    // bytes out.
    std::string_view key_text(reinterpret_cast<const char*>(key_file->data()), key_file->size());
    if (!text::is_utf8(key_text)) return std::unexpected(std::string(invalid_encoding));
    auto key = PublicKey::parse(key_text);
    if (!key) return std::unexpected(key.error());

    auto sig_file = base64_decode(signature_b64);
    if (!sig_file) return std::unexpected(sig_file.error());
    std::string_view sig_text(reinterpret_cast<const char*>(sig_file->data()), sig_file->size());
    if (!text::is_utf8(sig_text))
        return std::unexpected("The update signature `" + std::string(signature_b64) +
                               "` is not decodable: it must be the contents of the signature file, given as a "
                               "string.");
    auto sig = Signature::parse(sig_text);
    if (!sig) return std::unexpected(sig.error());

    if (auto r = verify(*key, *sig, data); !r) return r;
    return check_signed_version(sig->trusted_comment, release_version, require_signed_version);
}

}  // namespace platform::updater::detail
