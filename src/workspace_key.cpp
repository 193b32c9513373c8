#include "workspace_key.hpp"

#include <array>
#include <chrono>
#include <string>

#include "diag.hpp"

namespace workspace_key {

namespace kc = platform::keychain;

namespace keychain {

kc::Dictionary dictionary(std::initializer_list<kc::Pair> pairs) { return kc::Dictionary(pairs); }

namespace {

// The attributes that name the key's item, which every operation on it begins with, then `more`.
kc::Dictionary item(std::initializer_list<kc::Pair> more) {
    kc::Dictionary attributes = dictionary({
        {kc::Key::Class, kc::ItemClass::GenericPassword},
        {kc::Key::Service, std::string(service)},
        {kc::Key::Account, std::string(account)},
        {kc::Key::AccessGroup, std::string(access_group)},
        {kc::Key::UseDataProtectionKeychain, true},
    });
    attributes.insert(attributes.end(), more);
    return attributes;
}

std::expected<Key, Status> load_or_create_once(kc::Keychain& chain, kc::Deadline deadline, bool& raced) {
    auto query = item({{kc::Key::ReturnData, true}, {kc::Key::MatchLimit, kc::MatchLimit::One}});
    auto found = chain.copy_matching(query, deadline);
    if (found) {
        if (!*found) return std::unexpected(no_data);
        // A stored key of another length is reported and left alone: it may
        // be the one the engine's library was encrypted with.
        if ((*found)->size() != key_length) return std::unexpected(wrong_length);
        return std::move(**found);
    }
    if (found.error() != kc::status::item_not_found) return std::unexpected(found.error());

    Key key(key_length, 0);
    if (chain.random_copy_bytes(key) != 0) return std::unexpected(random_failed);
    auto attributes = item({
        {kc::Key::Accessible, kc::Accessibility::AfterFirstUnlock},
        {kc::Key::Synchronizable, false},
        {kc::Key::ValueData, key},
    });
    Status added = chain.add(attributes, deadline);
    if (added == kc::status::duplicate_item) {
        raced = true;
        return std::unexpected(added);
    }
    if (added != kc::status::success) return std::unexpected(added);
    return key;
}

}  // namespace

std::expected<Key, Status> load_or_create() {
    auto chain = kc::current();
    // Start-up waits for all of it: one deadline bounds every query, add and
    // round, so a slow service cannot hold start-up once per call.
    const auto deadline = std::chrono::steady_clock::now() + chain->time_limit();
    // An add that reports the item the query before it missed means another
    // process stored it in between: read again. A keychain that keeps
    // answering both ways ends with the duplicate status.
    std::expected<Key, Status> result = std::unexpected(kc::status::duplicate_item);
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        bool raced = false;
        result = load_or_create_once(*chain, deadline, raced);
        if (!raced) break;
    }
    return result;
}

std::expected<void, Status> delete_() {
    auto query = item({});
    auto chain = kc::current();
    Status s = chain->delete_(query, std::chrono::steady_clock::now() + chain->time_limit());
    if (s == kc::status::success || s == kc::status::item_not_found) return {};
    return std::unexpected(s);
}

}  // namespace keychain

std::string handoff_line(std::span<const std::uint8_t> key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line;
    // One allocation of the final size: no copy of the key is left behind
    // in a buffer the string grew out of.
    line.reserve(key.size() * 2 + 2);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i == 16) line.push_back(':');
        line.push_back(digits[key[i] >> 4]);
        line.push_back(digits[key[i] & 0x0f]);
    }
    line.push_back('\n');
    return line;
}

std::optional<std::string> engine_handoff() {
    auto key = keychain::load_or_create();
    if (!key) {
        diag::write("[workspace-key] none (OSStatus " + std::to_string(key.error()) + "): data stays unencrypted\n");
        return std::nullopt;
    }
    if (key->size() != keychain::key_length) return std::nullopt;
    return handoff_line(*key);
}

}  // namespace workspace_key
