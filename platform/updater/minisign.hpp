// minisign signatures, verified with libsodium: public-key and signature
// files, the legacy (Ed25519 over the data) and prehashed (Ed25519 over the
// BLAKE2b-512 of the data) algorithms, and the global signature over the
// signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater::detail {

/// Strict standard-alphabet base64 with canonical padding. Errors:
/// "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
/// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
    /// Reads a public-key file: "untrusted comment: ..." and the key line.
    static std::expected<PublicKey, std::string> parse(std::string_view file);
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  ///< without "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
    /// Reads a signature file: untrusted comment, signature line, trusted
    /// comment, global signature line.
    static std::expected<Signature, std::string> parse(std::string_view file);
};

/// Checks `data` against `sig` with `key`: key identifiers, the signature,
/// then the global signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

/// The rest of the first tab-separated field of `trusted_comment` that
/// begins with "version:".
std::optional<std::string> signed_version(std::string_view trusted_comment);

/// Compares the signed version with the announced one (leading "v"s
/// removed, as semantic versions when both parse, else as texts).
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view release_version, bool required);

/// The whole check of a downloaded archive: `pubkey_b64` and
/// `signature_b64` are base64 texts of the two files.
std::expected<void, std::string> verify_update(std::string_view pubkey_b64, std::string_view signature_b64,
                                               std::span<const std::uint8_t> data, std::string_view release_version,
                                               bool require_signed_version);

}  // namespace platform::updater::detail
