// A keychain in memory: holds at most one item (the item functions of this
// system address one), records every call and can be told to answer any
// status, hold data of any length, or fail the random generator.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain.hpp"

namespace platform::fake {

class FakeKeychain final : public keychain::Keychain {
public:
    enum class Op { CopyMatching, Add, Delete };
    struct Call {
        Op op;
        keychain::Dictionary dictionary;
        keychain::Deadline deadline;
    };

    std::expected<keychain::Found, keychain::Status> copy_matching(const keychain::Dictionary& query,
                                                                   keychain::Deadline deadline) override;
    keychain::Status add(const keychain::Dictionary& attributes, keychain::Deadline deadline) override;
    keychain::Status delete_(const keychain::Dictionary& query, keychain::Deadline deadline) override;
    int random_copy_bytes(std::span<std::uint8_t> out) override;
    std::chrono::milliseconds time_limit() const override;

    // Test side.
    /// The stored item's data; nothing when there is no item.
    void hold(std::optional<keychain::SecretBytes> data);
    std::optional<keychain::SecretBytes> held() const;
    /// The next calls of `op` answer these statuses, one each, before the
    /// store answers again. A copy-matching status of 0 means "matched, no data".
    void script(Op op, std::deque<keychain::Status> statuses);
    /// Every later call of `op` answers `status` (nothing: the store answers).
    void fail(Op op, std::optional<keychain::Status> status);
    /// The random generator answers `result` (0: it works).
    void fail_random(int result);
    /// Makes the generator return these bytes, repeated, instead of random ones.
    void random_pattern(std::vector<std::uint8_t> pattern);
    /// What time_limit answers (10 s unless set).
    void set_time_limit(std::chrono::milliseconds limit);
    std::vector<Call> calls() const;

private:
    std::optional<keychain::Status> scripted(Op op);

    mutable std::mutex mutex_;
    std::optional<keychain::SecretBytes> item_;
    std::deque<keychain::Status> script_[3];
    std::optional<keychain::Status> fail_[3];
    int random_result_ = 0;
    std::vector<std::uint8_t> pattern_;
    std::chrono::milliseconds time_limit_{10'000};
    std::vector<Call> calls_;
};

}  // namespace platform::fake
