// cv-release: what scripts/release asks of the updater's own code.
//
//   cv-release check-version VERSION APP_JSON
//       VERSION must be a strict semantic version (no leading "v") and newer
//       than the "version" of APP_JSON by the updater's ordering.
//   cv-release check-key SECRET_KEY_FILE PUBLIC_KEY_FILE
//       Exit 0 when the secret key's id is the public key's, 1 when it is
//       not, 3 when the secret key is password-protected (its id is only
//       known once it has signed: `describe` checks it then).
//   cv-release describe --version V --archive FILE --signature FILE
//                       --pubkey FILE --notes FILE --url BASE_URL
//       Verifies the signed archive as the updater will and writes the
//       release description JSON on standard output.
//
// The secret key is read into memory only to find its id, wiped afterwards
// and never written anywhere; no message carries any of its bytes.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "minisign.hpp"
#include "text/base64.hpp"
#include "text/calendar.hpp"
#include "release.hpp"
#include "semver.hpp"
#include "updater.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = platform::updater;

int fail(const std::string& message, int status = 1) {
    std::cerr << "cv-release: " << message << "\n";
    return status;
}

std::expected<std::string, std::string> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::unexpected("cannot read \"" + p.string() + "\"");
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return std::unexpected("cannot read \"" + p.string() + "\"");
    return ss.str();
}

std::string base64(std::string_view bytes) { return base64::encoded(bytes); }

// A key id as minisign prints it: the little-endian number in upper-case hex.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += digits[*it >> 4];
        out += digits[*it & 15];
    }
    return out;
}

std::expected<up::detail::PublicKey, std::string> read_public_key(const fs::path& p) {
    auto text = read_file(p);
    if (!text) return std::unexpected(text.error());
    auto key = up::detail::PublicKey::parse(*text);
    if (!key) return std::unexpected("\"" + p.string() + "\" is not a minisign public key: " + key.error());
    return key;
}

int check_version(const std::string& version, const fs::path& app_json) {
    auto v = semver::Version::parse(version);
    if (!v)
        return fail("\"" + version + "\" is not a strict semantic version (like 1.2.3 or 1.2.3-beta.1): " + v.error());
    auto text = read_file(app_json);
    if (!text) return fail(text.error());
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") || !doc["version"].is_string())
        return fail("\"" + app_json.string() + "\" has no \"version\" text");
    auto current = semver::Version::parse(doc["version"].get<std::string>());
    if (!current)
        return fail("the version in \"" + app_json.string() + "\" is not a semantic version: " + current.error());
    if (!(*v > *current))
        return fail("version " + v->to_string() + " is not newer than " + current->to_string() + " (" +
                    app_json.string() + "): installed shells would never offer it");
    return 0;
}

int check_key(const fs::path& secret_file, const fs::path& public_file) {
    auto pub = read_public_key(public_file);
    if (!pub) return fail(pub.error());
    auto text = read_file(secret_file);
    if (!text) return fail(text.error());
    // Layout of the decoded key line: signature algorithm (2), KDF algorithm
    // (2), checksum algorithm (2), salt (32), ops and memory limits (8 + 8),
    // then key id (8), secret key (64) and checksum (32), the last three
    // encrypted unless the KDF algorithm is zero.
    std::istringstream lines(*text);
    std::string comment, line;
    std::getline(lines, comment);
    std::getline(lines, line);
    sodium_memzero(text->data(), text->size());
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto raw = up::detail::base64_decode(line);
    sodium_memzero(line.data(), line.size());
    const std::string not_a_key = "\"" + secret_file.string() + "\" is not a minisign secret key";
    if (!raw) return fail(not_a_key);
    std::vector<std::uint8_t> bytes = std::move(*raw);
    bool ok = comment.starts_with("untrusted comment:") && bytes.size() == 158 && bytes[0] == 'E' && bytes[1] == 'd';
    bool encrypted = ok && !(bytes[2] == 0 && bytes[3] == 0);
    std::array<std::uint8_t, 8> id{};
    if (ok) std::copy(bytes.begin() + 54, bytes.begin() + 62, id.begin());
    sodium_memzero(bytes.data(), bytes.size());
    if (!ok) return fail(not_a_key);
    if (encrypted) return 3;
    if (id != pub->key_id)
        return fail("the secret key's id " + key_id_text(id) + " is not the id " + key_id_text(pub->key_id) +
                    " of the public key " + public_file.string() + ": every update signed with it would fail");
    return 0;
}

std::string rfc3339_now() { return calendar::utc_text(std::chrono::system_clock::now()).value_or(""); }

int describe(const std::map<std::string, std::string>& opt) {
    for (const char* k : {"--version", "--archive", "--signature", "--pubkey", "--notes", "--url"})
        if (!opt.contains(k)) return fail(std::string("describe needs ") + k, 2);
    const std::string& version = opt.at("--version");
    fs::path archive_file = opt.at("--archive");
    auto archive = read_file(archive_file);
    auto sig = read_file(opt.at("--signature"));
    auto pub_text = read_file(opt.at("--pubkey"));
    auto notes = read_file(opt.at("--notes"));
    for (auto* r : {&archive, &sig, &pub_text, &notes})
        if (!*r) return fail(r->error());

    auto pub = read_public_key(opt.at("--pubkey"));
    if (!pub) return fail(pub.error());
    auto parsed = up::detail::Signature::parse(*sig);
    if (!parsed) return fail("the signature file is unreadable: " + parsed.error());
    if (parsed->key_id != pub->key_id)
        return fail("the archive was signed with key id " + key_id_text(parsed->key_id) + ", not the id " +
                    key_id_text(pub->key_id) + " of the public key " + opt.at("--pubkey") +
                    ": every update signed with it would fail");

    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(archive->data()), archive->size());
    std::string signature = base64(*sig);
    if (auto ok = up::detail::verify_update(base64(*pub_text), signature, bytes, version, true); !ok)
        return fail("the signed archive would be refused: " + ok.error());

    const std::string url = opt.at("--url") + archive_file.filename().string();
    if (auto u = up::detail::check_url(url); !u) return fail("\"" + url + "\" is not a URL: " + u.error());

    nlohmann::json platforms = nlohmann::json::object();
    auto keys = up::Target::host().keys();
    for (const auto& key : keys) platforms[key] = {{"url", url}, {"signature", signature}};
    nlohmann::json doc = {
        {"version", version}, {"notes", *notes}, {"pub_date", rfc3339_now()}, {"platforms", platforms}};

    // Read back exactly as the updater reads it.
    auto d = up::detail::read_description(doc);
    if (!d) return fail("the release description would be refused: " + d.error());
    if (auto entry = up::detail::choose_platform(*d, keys); !entry)
        return fail("the release description would be refused: " + entry.error());
    std::cout << doc.dump(2) << "\n";
    return std::cout.good() ? 0 : fail("cannot write the release description");
}

int usage() {
    return fail(
        "usage: cv-release check-version VERSION APP_JSON\n"
        "       cv-release check-key SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
        "       cv-release describe --version V --archive FILE --signature FILE --pubkey FILE --notes FILE --url "
        "BASE_URL",
        2);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return fail("libsodium failed to start");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "check-version") return check_version(args[1], args[2]);
    if (args.size() == 3 && args[0] == "check-key") return check_key(args[1], args[2]);
    if (!args.empty() && args[0] == "describe" && args.size() % 2 == 1) {
        std::map<std::string, std::string> opt;
        for (std::size_t i = 1; i < args.size(); i += 2) opt[args[i]] = args[i + 1];
        return describe(opt);
    }
    return usage();
}
