/*
 * Reads the update settings, asks the configured endpoints for a release, and downloads and
 * installs its archive. Configuration and builder values are gathered first, then `build` freezes
 * them in one `Shared` block. `Updater` and every `Update` it returns point to that block, so an
 * `Update` stays usable after its updater is gone. `check` walks the endpoints until one gives a
 * usable description, and `download` returns the bytes that `install` expects. Failures travel as
 * text in `std::expected`; running out of memory during a transfer is turned into text as well.
 */
#include "updater.hpp"

#include <algorithm>
#include <cctype>
#include <new>

#include <nlohmann/json.hpp>

#include "host.hpp"
#include "http.hpp"
#include "install.hpp"
#include "minisign.hpp"
#include "release.hpp"

namespace platform::updater {
namespace detail {

/// What an updater and its updates share; fixed once built.
struct Shared {
    Config config;
    semver::Version current;
    std::chrono::nanoseconds timeout;
    Target target;
    std::filesystem::path bundle;
    std::filesystem::path extra_ca_file;
    ExtractLimits limits;
    AdminMove admin_move;
    std::uint64_t max_archive_bytes;
};

}  // namespace detail

namespace {

using json = nlohmann::json;

// The URL parser we use takes no "{" or "}"; templates are kept in their
// percent-encoded form, which endpoint preparation also replaces.
std::string encode_braces(std::string_view s) {
    // Works byte by byte and leaves all else alone, so "{{target}}" becomes "%7B%7Btarget%7D%7D"
    // and existing percent escapes are not encoded twice.
    std::string out;
    for (char c : s) {
        if (c == '{') out += "%7B";
        else if (c == '}') out += "%7D";
        else out += c;
    }
    return out;
}

std::string too_large(std::string_view what, std::string_view url, std::uint64_t cap) {
    return "The " + std::string(what) + " at " + std::string(url) + " is larger than " + std::to_string(cap) + " bytes";
}

std::string scheme_of(std::string_view url) {
    std::string s(url.substr(0, url.find(':')));
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

// Absent and null members keep the defaults of `Config`, and unknown members are ignored. The
// first bad value fails the whole read, so a caller never gets a partly filled configuration. An
// empty endpoint list is accepted here and refused later by `build`.
std::expected<Config, std::string> Config::from_json(const json& settings) {
    if (!settings.is_object()) return std::unexpected(detail::invalid_type(settings, "the updater settings object"));
    Config c;
    if (auto it = settings.find("endpoints"); it != settings.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(detail::invalid_type(*it, "a sequence") + " at `endpoints`");
        for (const auto& e : *it) {
            if (!e.is_string()) return std::unexpected(detail::invalid_type(e, "a string") + " at `endpoints`");
            // Braces must be encoded before `check_url` sees the text, and the encoded form is
            // also what is stored for `check` to fill in.
            std::string url = encode_braces(e.get_ref<const std::string&>());
            if (auto r = detail::check_url(url); !r) return std::unexpected(r.error());
            if (scheme_of(url) != "https")
                return std::unexpected(
                    std::string("The configured updater endpoint must use a secure protocol like `https`."));
            c.endpoints.push_back(std::move(url));
        }
    }
    if (auto it = settings.find("pubkey"); it != settings.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(detail::invalid_type(*it, "a string") + " at `pubkey`");
        c.pubkey = it->get<std::string>();
    }
    if (auto it = settings.find("requireSignedVersion"); it != settings.end() && !it->is_null()) {
        if (!it->is_boolean())
            return std::unexpected(detail::invalid_type(*it, "a boolean") + " at `requireSignedVersion`");
        c.require_signed_version = it->get<bool>();
    }
    return c;
}

// The more specific key comes first: for linux, x86_64 and app this gives "linux-x86_64-app", then
// "linux-x86_64".
std::vector<std::string> Target::keys() const { return {os + "-" + arch + "-" + bundle_kind, os + "-" + arch}; }

UpdaterBuilder::UpdaterBuilder(Config config, semver::Version current_version)
    : config_(std::move(config)),
      current_(std::move(current_version)),
      target_(Target::host()),
      executable_path_(detail::host_executable_path),
      admin_move_(detail::host_admin_move()),
      max_archive_bytes_(CV_UPDATE_MAX_ARCHIVE_BYTES) {}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::nanoseconds limit) {
    timeout_ = limit;
    return *this;
}
UpdaterBuilder& UpdaterBuilder::target(Target t) {
    target_ = std::move(t);
    return *this;
}
UpdaterBuilder& UpdaterBuilder::executable_path(ExecutablePath source) {
    executable_path_ = std::move(source);
    return *this;
}
UpdaterBuilder& UpdaterBuilder::extra_ca_file(std::filesystem::path pem) {
    extra_ca_file_ = std::move(pem);
    return *this;
}
UpdaterBuilder& UpdaterBuilder::extract_limits(ExtractLimits limits) {
    limits_ = limits;
    return *this;
}
UpdaterBuilder& UpdaterBuilder::admin_move(AdminMove hook) {
    admin_move_ = std::move(hook);
    return *this;
}
UpdaterBuilder& UpdaterBuilder::max_archive_bytes(std::uint64_t limit) {
    max_archive_bytes_ = limit;
    return *this;
}

// Copies the builder's values instead of moving them, so the same builder can build again. The
// executable path is asked for here, once, and the bundle path derived from it stays fixed for
// later installs. `executable_path_` must hold a callable, since calling an empty `std::function`
// throws.
std::expected<Updater, std::string> UpdaterBuilder::build() const {
    if (config_.endpoints.empty()) return std::unexpected(std::string("Updater does not have any endpoints set."));
    auto exe = executable_path_();
    if (!exe) return std::unexpected(exe.error());
    auto bundle = detail::bundle_path_for(*exe);
    if (!bundle) return std::unexpected(bundle.error());
    // The initialisers are positional: their order must follow the fields of `Shared`, so a field
    // added or moved there needs the same change here.
    auto shared =
        std::make_shared<detail::Shared>(detail::Shared{config_, current_, timeout_, target_, std::move(*bundle),
                                                        extra_ca_file_, limits_, admin_move_, max_archive_bytes_});
    return Updater(std::move(shared));
}

const std::filesystem::path& Updater::bundle_path() const { return shared_->bundle; }

// An endpoint that cannot be reached, answers outside 2xx or sends JSON that is no valid
// description is passed over. A URL that cannot be prepared, an oversized or broken body, invalid
// JSON or a 204 ends the check at once, without asking the remaining endpoints.
std::expected<std::optional<Update>, std::string> Updater::check() const {
    const detail::Shared& s = *shared_;
    detail::HttpOptions options{"application/json", s.timeout, s.extra_ca_file, true};
    std::optional<std::string> remembered;
    std::optional<detail::Description> found;

    for (const auto& endpoint : s.config.endpoints) {
        auto url = detail::prepare_endpoint(endpoint, s.current, s.target);
        if (!url) return std::unexpected(url.error());

        std::string body;
        bool too_long = false;
        detail::HttpSink sink{[&](const detail::HttpHead& h) {
                                  // Returning false declines the body. The status is judged again
                                  // after the request, because this callback can only stop the
                                  // transfer, not choose the result.
                                  if (h.status < 200 || h.status >= 300 || h.status == 204) return false;
                                  too_long = h.content_length && *h.content_length > max_description_bytes;
                                  return !too_long;
                              },
                              [&](std::string_view piece) {
                                  // Comparing with the room left avoids overflow in a sum, and the
                                  // subtraction cannot wrap because `body` never grows past the
                                  // limit. With 4194000 of 4194304 bytes held, a piece of 304
                                  // still fits and one of 305 is refused.
                                  too_long = piece.size() > max_description_bytes - body.size();
                                  if (!too_long) body.append(piece);
                                  return !too_long;
                              }};
        std::expected<detail::HttpHead, detail::HttpError> head;
        try {
            head = detail::http_get(*url, options, sink);
        } catch (const std::bad_alloc&) {
            return std::unexpected("Not enough memory to read the release description from " + *url);
        }
        // Tested before `head`, so a transfer stopped by the sink is reported as too large,
        // whatever `http_get` returned for it.
        if (too_long) return std::unexpected(too_large("release description", *url, max_description_bytes));
        if (!head) {
            // A body that could not be read ends the check; no answer lets
            // the next endpoint try.
            if (head.error().kind == detail::HttpErrorKind::Body) return std::unexpected(head.error().text());
            remembered = head.error().text();
            continue;
        }
        if (head->status == 204) return std::optional<Update>();
        // Leaves `remembered` untouched: if the first endpoint times out and the second answers
        // 404, the user sees the time-out text. With 404 answers alone, the general message below
        // is used.
        if (head->status < 200 || head->status >= 300) continue;

        // The last argument turns exceptions off, so bad input, including an empty body, yields a
        // discarded value.
        json value = json::parse(body, nullptr, false);
        if (value.is_discarded())
            return std::unexpected(detail::HttpError{detail::HttpErrorKind::Decode, head->url}.text());
        auto description = detail::read_description(value);
        if (!description) {
            remembered = description.error();
            continue;
        }
        remembered.reset();
        found = std::move(*description);
        break;
    }
    if (!found) {
        if (remembered) return std::unexpected(*remembered);
        return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
    }

    // This is the total order, so build metadata counts: 1.2.0+2 is newer than 1.2.0+1, and an
    // equal version is not newer.
    const bool newer = found->version > s.current;
    // Every description must name this platform, newer or not.
    auto entry = detail::choose_platform(*found, s.target.keys());
    if (!entry) return std::unexpected(entry.error());
    if (!newer) return std::optional<Update>();

    Update u;
    // Shares ownership of the settings, which gives the update the time-out, limits, key and
    // bundle path used by `check`.
    u.shared_ = shared_;
    u.version_ = found->version_text;
    u.notes_ = found->notes;
    u.pub_date_ = found->pub_date;
    u.url_ = entry->url;
    u.signature_ = entry->signature;
    return std::optional<Update>(std::move(u));
}

// The bytes are held in memory and handed out only after verification. `on_finish` runs before
// that step, so it signals the end of the transfer, not success; it is not called when the
// transfer fails.
std::expected<std::vector<std::uint8_t>, std::string> Update::download(const OnChunk& on_chunk,
                                                                       const OnFinish& on_finish) const {
    const detail::Shared& s = *shared_;
    detail::HttpOptions options{"application/octet-stream", s.timeout, s.extra_ca_file, false};
    const std::uint64_t cap = s.max_archive_bytes;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> total;
    bool too_long = false;
    detail::HttpSink sink{[&](const detail::HttpHead& h) {
                              if (h.status < 200 || h.status >= 300) return false;
                              // Stays empty when the server declares no length; the archive then
                              // grows piece by piece and only the cap in the body callback limits
                              // it.
                              total = h.content_length;
                              too_long = total && *total > cap;
                              // A declared length (within the cap) is room reserved once, so
                              // the archive is never copied to a larger buffer and held twice.
                              // Reserving touches no memory: a server that declares more than
                              // it sends costs address space only.
                              if (total && !too_long) bytes = detail::archive_buffer(static_cast<std::size_t>(*total));
                              return !too_long;
                          },
                          [&](std::string_view piece) {
                              // `bytes` never exceeds `cap`, so the subtraction cannot wrap. This
                              // check is needed even after the one on the declared length, which
                              // may be absent. A refused piece is neither reported to `on_chunk`
                              // nor stored.
                              too_long = piece.size() > cap - bytes.size();
                              if (too_long) return false;
                              if (on_chunk) on_chunk(piece.size(), total);
                              bytes.insert(bytes.end(), piece.begin(), piece.end());
                              return true;
                          }};
    // Declared outside the `try` so that the checks after it can read the result.
    std::expected<detail::HttpHead, detail::HttpError> head;
    try {
        head = detail::http_get(url_, options, sink);
    } catch (const std::bad_alloc&) {
        return std::unexpected("Not enough memory to hold the update archive from " + url_);
    }
    if (too_long) return std::unexpected(too_large("update archive", url_, cap));
    if (!head) return std::unexpected(head.error().text());
    if (head->status < 200 || head->status >= 300)
        return std::unexpected(
            "`Download request failed with status: " + detail::status_text(head->status, head->reason) + "`");
    if (on_finish) on_finish();

    // The announced version goes in with the bytes, so the signature can be matched to the release
    // that `check` chose and not just to the key.
    if (auto r = detail::verify_update(s.config.pubkey, signature_, bytes, version_, s.config.require_signed_version);
        !r)
        return std::unexpected(r.error());
    return bytes;
}

// Expects the bytes returned by `download`, where the signature is checked; this function passes
// the archive straight on.
std::expected<void, std::string> Update::install(std::span<const std::uint8_t> archive) const {
    return detail::install_bundle(archive, shared_->bundle, shared_->limits, shared_->admin_move);
}

}  // namespace platform::updater
