// Front-end assets compiled into the executable, stored brotli-compressed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Asset {
    std::string_view key;                       ///< "/index.html"
    std::span<const unsigned char> compressed;  ///< brotli stream, in read-only data
};

/// Read-only map from asset key to its bytes. Keeps no decompressed copy:
/// every `get` decompresses afresh.
class AssetTable {
public:
    AssetTable() = default;
    explicit AssetTable(std::vector<Asset> assets) : assets_(std::move(assets)) {}

    /// The decompressed bytes of `key`, or nothing when absent (or corrupt).
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::vector<std::string_view> keys() const;

    /// Content-security-policy hashes: none, since no policy is used.
    std::vector<std::string> global_csp_hashes() const { return {}; }

private:
    std::vector<Asset> assets_;
};

/// A served asset: the key it was found under, its bytes and MIME type.
struct ResolvedAsset {
    std::string key;
    std::string bytes;
    std::string mime_type;
};

/// Answers a request path of the private scheme: one trailing "/" removed,
/// percent-decoded, made root-relative, then looked up as itself, with
/// ".html", with "/index.html", and finally as "index.html". Nothing
/// outside the table is ever served.
std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path);

/// MIME type from the asset's name, falling back on its content.
std::string mime_type_for(std::string_view key, std::string_view bytes);

}  // namespace platform
