/*
 * Plays the keychain from a single optional item. Each item call is logged first, then takes a
 * status the test prepared, and only without one reads or changes the item. Random bytes and the
 * time limit follow their own settings and are not logged.
 */
#include "fake_keychain.hpp"

namespace platform::fake {

using keychain::Status;
namespace status = keychain::status;

// Call with mutex_ held, as it takes no lock itself. The script is used up before the standing
// status applies: with two scripted statuses and a fail status set, the third call onwards gets
// the latter.
std::optional<Status> FakeKeychain::scripted(Op op) {
    auto i = static_cast<std::size_t>(op);
    if (!script_[i].empty()) {
        Status s = script_[i].front();
        script_[i].pop_front();
        return s;
    }
    return fail_[i];
}

std::expected<keychain::Found, Status> FakeKeychain::copy_matching(const keychain::Dictionary& query,
                                                                   keychain::Deadline deadline) {
    std::lock_guard l(mutex_);
    calls_.push_back({Op::CopyMatching, query, deadline});
    if (auto s = scripted(Op::CopyMatching)) {
        // Success cannot travel as an error, so it becomes an empty Found, even while an item is
        // held.
        if (*s == status::success) return keychain::Found{};
        return std::unexpected(*s);
    }
    if (!item_) return std::unexpected(status::item_not_found);
    return keychain::Found{*item_};
}

Status FakeKeychain::add(const keychain::Dictionary& attributes, keychain::Deadline deadline) {
    std::lock_guard l(mutex_);
    calls_.push_back({Op::Add, attributes, deadline});
    // A prepared status returns before the store is touched, so a scripted success stores nothing.
    if (auto s = scripted(Op::Add)) return *s;
    // Comes before the data check: while an item is held, even an add without ValueData reports a
    // duplicate.
    if (item_) return status::duplicate_item;
    const auto* data = keychain::find<keychain::SecretBytes>(attributes, keychain::Key::ValueData);
    if (!data) return status::param;
    item_ = *data;
    return status::success;
}

Status FakeKeychain::delete_(const keychain::Dictionary& query, keychain::Deadline deadline) {
    std::lock_guard l(mutex_);
    calls_.push_back({Op::Delete, query, deadline});
    if (auto s = scripted(Op::Delete)) return *s;
    // The query is logged but not compared, so whatever item is held gets deleted.
    if (!item_) return status::item_not_found;
    item_.reset();
    return status::success;
}

int FakeKeychain::random_copy_bytes(std::span<std::uint8_t> out) {
    std::lock_guard l(mutex_);
    // A set failure wins over the pattern and leaves the buffer unwritten.
    if (random_result_ != 0) return random_result_;
    if (pattern_.empty()) return keychain::system_random(out);
    // Pattern 1, 2, 3 fills five bytes as 1, 2, 3, 1, 2; the empty check above keeps the modulo
    // from dividing by zero.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_[i % pattern_.size()];
    return 0;
}

std::chrono::milliseconds FakeKeychain::time_limit() const {
    std::lock_guard l(mutex_);
    return time_limit_;
}

void FakeKeychain::set_time_limit(std::chrono::milliseconds limit) {
    std::lock_guard l(mutex_);
    time_limit_ = limit;
}

void FakeKeychain::hold(std::optional<keychain::SecretBytes> data) {
    std::lock_guard l(mutex_);
    item_ = std::move(data);
}

std::optional<keychain::SecretBytes> FakeKeychain::held() const {
    std::lock_guard l(mutex_);
    return item_;
}

// Replaces statuses still waiting for this operation instead of adding to them.
void FakeKeychain::script(Op op, std::deque<Status> statuses) {
    std::lock_guard l(mutex_);
    script_[static_cast<std::size_t>(op)] = std::move(statuses);
}

void FakeKeychain::fail(Op op, std::optional<Status> s) {
    std::lock_guard l(mutex_);
    fail_[static_cast<std::size_t>(op)] = s;
}

void FakeKeychain::fail_random(int result) {
    std::lock_guard l(mutex_);
    random_result_ = result;
}

void FakeKeychain::random_pattern(std::vector<std::uint8_t> pattern) {
    std::lock_guard l(mutex_);
    pattern_ = std::move(pattern);
}

std::vector<FakeKeychain::Call> FakeKeychain::calls() const {
    std::lock_guard l(mutex_);
    return calls_;
}

}  // namespace platform::fake
