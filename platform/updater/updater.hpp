// The updater facility: asks the update server for the newest release,
// downloads its archive, verifies the archive's minisign signature and
// replaces the installed application bundle.
//
// Use: read the settings once (`Config::from_json` on the plug-in entry
// "updater"), then for each check make an `UpdaterBuilder`, set the request
// time-out, `build()` it and call `check()`. A newer release comes back as an
// `Update`, which carries all its download and installation need, so the
// updater itself can be dropped.
//
// Every call here blocks its thread (network, disk); callers run them where
// they may wait, e.g. on the blocking pool of the async runtime. Nothing is
// written to standard error and no dialog is shown, except what the
// administrator-rights hook shows. Failures are texts meant for the user.
#pragma once

#include "semver.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::updater {

/// Product token of the facility, sent as the HTTP user agent.
inline constexpr const char* user_agent = "cv-updater/1.0.0";

/// Limit on each whole request (connect to last byte) unless set otherwise.
inline constexpr std::chrono::seconds default_timeout{30};

/// Most bytes a release description may have; a longer one is refused.
inline constexpr std::uint64_t max_description_bytes = std::uint64_t{4} << 20;

/// The facility's settings: the JSON object of the plug-in entry "updater".
struct Config {
    /// Release-description URLs, asked in order; each one is "https".
    std::vector<std::string> endpoints;
    /// Base64 text of a minisign public-key file.
    std::string pubkey;
    /// When true a signature must name the version it was signed for.
    bool require_signed_version = false;

    /// Reads {"endpoints": [...], "pubkey": "...", "requireSignedVersion": b}.
    /// Refuses an endpoint that is no URL (the URL parser's text) or whose
    /// scheme is not "https" ("The configured updater endpoint must use a
    /// secure protocol like `https`."); a member of the wrong JSON type gives
    /// "invalid type: ..., expected ..." naming the member.
    static std::expected<Config, std::string> from_json(const nlohmann::json& settings);
};

/// The running platform as the update server names it. `keys()` are the
/// platform entries tried in order: "{os}-{arch}-{bundle_kind}", "{os}-{arch}".
struct Target {
    std::string os;           ///< "linux" here, "darwin" on a Mac
    std::string arch;         ///< "x86_64", "aarch64"
    std::string bundle_kind;  ///< "app"

    std::vector<std::string> keys() const;
    /// The platform this process runs on; the one place that decides it.
    static Target host();
};

/// Caps on what an archive may unpack to (the archive is outside input).
struct ExtractLimits {
    std::uint64_t max_unpacked_bytes = std::uint64_t{8} << 30;  ///< sum of all file sizes
    std::uint64_t max_entries = 200'000;                        ///< archive entries, folders included
};

/// Administrator-rights path of the installation: called when the installed
/// bundle cannot be moved for lack of permission. It must replace `bundle`
/// by the folder `extracted` and return true, or return false when it could
/// not (cancelled, failed); false becomes "Failed to move the new app into
/// place". The host's default has no such path on Linux and returns false.
using AdminMove = std::function<bool(const std::filesystem::path& bundle, const std::filesystem::path& extracted)>;

/// Path of the running executable, or the system's error text.
using ExecutablePath = std::function<std::expected<std::filesystem::path, std::string>()>;

/// Called for each received piece of the archive, before it is kept: the
/// piece's length and the expected total ("Content-Length"), when known.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
/// Called once after the last piece, before the signature is checked.
using OnFinish = std::function<void()>;

namespace detail {
struct Shared;
}

/// A release newer than the running version, with what its download and
/// installation need.
class Update {
public:
    /// The release's version as announced, without leading "v" characters.
    const std::string& version() const { return version_; }
    /// Release notes, when the description has "notes".
    const std::optional<std::string>& notes() const { return notes_; }
    /// Publication time (RFC 3339 text), when the description has "pub_date".
    const std::optional<std::string>& pub_date() const { return pub_date_; }
    /// The archive URL and signature text of the chosen platform entry.
    const std::string& download_url() const { return url_; }
    const std::string& signature() const { return signature_; }

    /// Downloads the archive (GET, "Accept: application/octet-stream", the
    /// same time-out as the check) and verifies its signature. The bytes are
    /// returned only when the signature holds. A status outside 2xx gives
    /// "`Download request failed with status: 404 Not Found`" (code and reason).
    std::expected<std::vector<std::uint8_t>, std::string> download(const OnChunk& on_chunk,
                                                                   const OnFinish& on_finish) const;

    /// Unpacks the verified archive (its entries' first path component
    /// dropped) into a temporary folder and swaps it in for the installed
    /// bundle. On any failure the installed bundle stays as it was (or is
    /// put back). After success the caller restarts the application.
    std::expected<void, std::string> install(std::span<const std::uint8_t> archive) const;

private:
    friend class Updater;
    Update() = default;
    std::shared_ptr<const detail::Shared> shared_;
    std::string version_;
    std::optional<std::string> notes_;
    std::optional<std::string> pub_date_;
    std::string url_;
    std::string signature_;
};

/// Asks the update server; built by `UpdaterBuilder::build`.
class Updater {
public:
    /// Asks the endpoints in order. Results: an error text; no value when the
    /// server says up to date (204) or the release is not newer than the
    /// running version; or the newer release.
    std::expected<std::optional<Update>, std::string> check() const;

    /// Where `install` puts the new bundle (fixed when the updater was built).
    const std::filesystem::path& bundle_path() const;

private:
    friend class UpdaterBuilder;
    explicit Updater(std::shared_ptr<const detail::Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<const detail::Shared> shared_;
};

/// Collects the settings and the pieces a test may replace, then builds.
class UpdaterBuilder {
public:
    /// `current_version`: the application's package version.
    UpdaterBuilder(Config config, semver::Version current_version);

    /// Limit on each whole request, from connecting to the last byte.
    UpdaterBuilder& timeout(std::chrono::nanoseconds limit);
    /// Platform whose entry is looked up and whose names fill the endpoint's
    /// templates. Default: `Target::host()`.
    UpdaterBuilder& target(Target t);
    /// Source of the running executable's path, from which the bundle path
    /// follows. Default: the system's answer for this process.
    UpdaterBuilder& executable_path(ExecutablePath source);
    /// A PEM file of certificate authorities trusted besides the system's;
    /// for tests against a local server only.
    UpdaterBuilder& extra_ca_file(std::filesystem::path pem);
    UpdaterBuilder& extract_limits(ExtractLimits limits);
    /// Most bytes a downloaded archive may have; a declared or received
    /// length above it fails the download. Default: the build setting
    /// CV_UPDATE_MAX_ARCHIVE_BYTES (1 GiB).
    UpdaterBuilder& max_archive_bytes(std::uint64_t limit);
    /// Replaces the host's administrator-rights path (see `AdminMove`).
    UpdaterBuilder& admin_move(AdminMove hook);

    /// Fails, in this order, with "Updater does not have any endpoints set.",
    /// the system's text when the executable's path cannot be found, and
    /// "Failed to determine updater package extract path." when that path has
    /// no parent folder.
    std::expected<Updater, std::string> build() const;

private:
    Config config_;
    semver::Version current_;
    std::chrono::nanoseconds timeout_ = default_timeout;
    Target target_;
    ExecutablePath executable_path_;
    std::filesystem::path extra_ca_file_;
    ExtractLimits limits_;
    AdminMove admin_move_;
    std::uint64_t max_archive_bytes_;
};

}  // namespace platform::updater
