// The workspace key on the fake keychain: what each keychain answer leads to.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "diag.hpp"
#include "fake_keychain.hpp"
#include "workspace_key.hpp"

namespace {

namespace kc = platform::keychain;
using platform::fake::FakeKeychain;
using Op = FakeKeychain::Op;

// The bytes count up from first, so a key that is shifted, cut or reordered no longer compares
// equal. The cast keeps the low eight bits: bytes(48, 9) runs from 9 to 56, and a run passing 255
// would go on at 0.
kc::SecretBytes bytes(std::size_t n, std::uint8_t first = 0) {
    kc::SecretBytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// The fake as the process's keychain, and standard error captured.
struct Installed {
    std::shared_ptr<FakeKeychain> chain = std::make_shared<FakeKeychain>();
    // Members are initialised in the order they are declared, so chain must stay above this line.
    // What install returns is kept so that the destructor can put it back.
    std::shared_ptr<kc::Keychain> before = kc::install(chain);
    std::string err;
    Installed() {
        // The sink holds this object's address, so an Installed has to stay where it was built for
        // as long as it lives.
        diag::set_sink([this](std::string_view s) { err.append(s); });
    }
    // This also runs when an ASSERT leaves a test early, so the next test does not inherit the
    // fake. The sink goes first because it writes into err, which dies with this object.
    ~Installed() {
        diag::set_sink(nullptr);
        kc::install(before);
    }
    int count(Op op) const {
        int n = 0;
        for (const auto& c : chain->calls()) n += c.op == op;
        return n;
    }
};

// The sign comes from to_string: none_line(-25291) reads "(OSStatus -25291)". Tests compare the
// whole captured text with this line, so a second diagnostic would fail them too.
std::string none_line(int code) {
    return "[workspace-key] none (OSStatus " + std::to_string(code) + "): data stays unencrypted\n";
}

TEST(HandoffLine, IsTwoLowerCaseDigitsPerByteAroundAColon) {
    struct Case {
        kc::SecretBytes key;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             {kc::SecretBytes(48, 0x00), std::string(32, '0') + ":" + std::string(64, '0') + "\n"},
             {kc::SecretBytes(48, 0xff), std::string(32, 'f') + ":" + std::string(64, 'f') + "\n"},
             {bytes(48),
              "000102030405060708090a0b0c0d0e0f:101112131415161718191a1b1c1d1e1f"
              "202122232425262728292a2b2c2d2e2f\n"},
         }) {
        auto line = workspace_key::handoff_line(c.key);
        EXPECT_EQ(line, c.line);
        // 16 bytes give 32 digits, then a colon, then 32 bytes give 64 digits, then a newline: 32
        // + 1 + 64 + 1 = 98.
        EXPECT_EQ(line.size(), 98u);
    }
}

// What the keychain holds or answers, and what the engine and standard error get.
struct StatusCase {
    // This becomes part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    // No value and an empty value differ: without an item a new key is stored, while an item of
    // zero bytes is refused with -1 and left alone.
    std::optional<kc::SecretBytes> held;  // the item before the launch
    std::deque<kc::Status> copy_script;   // answers of copy-matching before the store's own
    std::optional<kc::Status> add_fails;  // every add answers this
    int random_fails = 0;
    // Presence is what counts, not the number: MatchedWithoutData expects code 0, which is still a
    // launch without a key.
    std::optional<int> code;  // none: a key line comes back
    bool stores_new_key = false;
};

class Statuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Statuses, DecideTheKeyLineAndTheOneDiagnostic) {
    const auto& c = GetParam();
    Installed k;
    k.chain->hold(c.held);
    // The script is used up before the held item is looked at. Locked therefore holds a good
    // 48-byte key and still ends with -25308.
    k.chain->script(Op::CopyMatching, c.copy_script);
    k.chain->fail(Op::Add, c.add_fails);
    k.chain->fail_random(c.random_fails);

    auto line = workspace_key::engine_handoff();
    auto after = k.chain->held();
    if (c.code) {
        EXPECT_FALSE(line);
        EXPECT_EQ(k.err, none_line(*c.code));
    } else {
        // An ASSERT is needed here and for after, since both are dereferenced below.
        ASSERT_TRUE(line);
        EXPECT_EQ(k.err, "");
        ASSERT_TRUE(after);
        // The expected line is built from what the keychain holds after the call, so one
        // comparison serves a key just created and a key found.
        EXPECT_EQ(*line, workspace_key::handoff_line(*after));
    }
    if (c.stores_new_key) {
        ASSERT_TRUE(after);
        EXPECT_EQ(after->size(), 48u);
    } else {
        // Whatever was there stays as it was: no key is ever replaced.
        EXPECT_EQ(after, c.held);
    }
}

// AddedByAnotherProcessMeanwhile, traced: the first query is scripted as missing, the add meets
// the held item and is a duplicate, and the next query finds bytes 9 to 56. The launch gets that
// key, and nothing is stored over it.
INSTANTIATE_TEST_SUITE_P(
    WorkspaceKey, Statuses,
    ::testing::Values(
        StatusCase{"NoItemYet", std::nullopt, {}, {}, 0, std::nullopt, true},
        StatusCase{"ItemOf48Bytes", bytes(48, 7), {}, {}, 0, std::nullopt, false},
        StatusCase{"ItemOf47Bytes", bytes(47), {}, {}, 0, -1, false},
        StatusCase{"ItemOf49Bytes", bytes(49), {}, {}, 0, -1, false},
        StatusCase{"EmptyItem", kc::SecretBytes{}, {}, {}, 0, -1, false},
        StatusCase{"RandomGeneratorFails", std::nullopt, {}, {}, -1, -2, false},
        StatusCase{"MatchedWithoutData", bytes(48), {kc::status::success}, {}, 0, 0, false},
        StatusCase{"Locked", bytes(48), {kc::status::interaction_not_allowed}, {}, 0, -25308, false},
        StatusCase{"NoService", std::nullopt, {kc::status::not_available}, {}, 0, -25291, false},
        StatusCase{"AddRefused", std::nullopt, {}, kc::status::auth_failed, 0, -25293, false},
        // Another process stored its key between this query and this add.
        StatusCase{
            "AddedByAnotherProcessMeanwhile", bytes(48, 9), {kc::status::item_not_found}, {}, 0, std::nullopt, false},
        // A keychain that calls the item missing to every query and present to
        // every add: a bounded number of rounds, then the duplicate status.
        StatusCase{"MissingAndPresentForever",
                   bytes(48, 9),
                   std::deque<kc::Status>(100, kc::status::item_not_found),
                   {},
                   0,
                   -25299,
                   false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(WorkspaceKey, RestartsAfterADuplicateOnlyABoundedNumberOfTimes) {
    Installed k;
    k.chain->hold(bytes(48));
    // The script has to outlast the rounds. If it ran out, a query would reach the held key and
    // the call would succeed.
    k.chain->script(Op::CopyMatching, std::deque<kc::Status>(100, kc::status::item_not_found));
    auto r = workspace_key::keychain::load_or_create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kc::status::duplicate_item);
    // Each round makes one add, so the number of adds is the number of rounds.
    EXPECT_EQ(k.count(Op::Add), workspace_key::keychain::max_attempts);
}

// Start-up waits for the whole hand-off: every query and add of every round
// ends by one deadline, the keychain's time limit after the hand-off began.
// A delete is a piece of work of its own, with a deadline of its own.
TEST(WorkspaceKey, OneDeadlineBoundsEveryCallOfEveryRound) {
    using std::chrono::steady_clock;
    const auto limit = std::chrono::milliseconds(10'000);
    Installed k;
    k.chain->set_time_limit(limit);
    k.chain->hold(bytes(48));
    k.chain->script(Op::CopyMatching, std::deque<kc::Status>(100, kc::status::item_not_found));

    // The deadline is set inside the call, at a moment the test cannot see, so clock readings on
    // both sides bracket it. If the call ran from 0 to 3 ms, the deadline must lie between 10,000
    // and 10,003 ms.
    const auto before = steady_clock::now();
    (void)workspace_key::keychain::load_or_create();
    const auto after = steady_clock::now();
    (void)workspace_key::keychain::delete_();
    const auto deleted = steady_clock::now();

    auto calls = k.chain->calls();
    // Each round is one query and one add, and the delete comes last. The ASSERT also guards the
    // indexing below.
    ASSERT_EQ(calls.size(), 2u * workspace_key::keychain::max_attempts + 1);
    const auto deadline = calls[0].deadline;
    EXPECT_GE(deadline, before + limit);
    EXPECT_LE(deadline, after + limit);
    // The condition i + 1 < size leaves out the last call, the delete, whose deadline is checked
    // separately.
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].deadline, deadline) << "call " << i;
    EXPECT_EQ(calls.back().op, Op::Delete);
    EXPECT_GE(calls.back().deadline, after + limit);
    EXPECT_LE(calls.back().deadline, deleted + limit);
}

TEST(WorkspaceKey, EachLaunchGetsTheKeyTheFirstOneStored) {
    Installed k;
    auto first = workspace_key::engine_handoff();
    auto second = workspace_key::engine_handoff();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    // The second launch finds the stored key by its query and has nothing to add.
    EXPECT_EQ(k.count(Op::Add), 1);
}

// The attribute sets of the three operations, pair by pair in order.
TEST(WorkspaceKey, AttributeSetsOfQueryAddAndDelete) {
    Installed k;
    // The one-byte pattern repeats through all 48 random bytes, which makes the stored value
    // predictable for the check on the add.
    k.chain->random_pattern({0x0a});
    ASSERT_TRUE(workspace_key::keychain::load_or_create());
    ASSERT_TRUE(workspace_key::keychain::delete_());
    auto calls = k.chain->calls();
    ASSERT_EQ(calls.size(), 3u);

    auto common = [](const kc::Dictionary& d) {
        // An ASSERT inside a lambda leaves only the lambda, so the test goes on after it. It still
        // keeps the five lookups below within bounds, which the delete relies on because its own
        // size check is an EXPECT.
        ASSERT_GE(d.size(), 5u);
        EXPECT_EQ(d[0].key, kc::Key::Class);
        EXPECT_EQ(std::get<kc::ItemClass>(d[0].value), kc::ItemClass::GenericPassword);
        EXPECT_EQ(d[1].key, kc::Key::Service);
        EXPECT_EQ(std::get<std::string>(d[1].value), "com.orvento.clipvane.workspace");
        EXPECT_EQ(d[2].key, kc::Key::Account);
        EXPECT_EQ(std::get<std::string>(d[2].value), "workspace-key-v1");
        EXPECT_EQ(d[3].key, kc::Key::AccessGroup);
        EXPECT_EQ(std::get<std::string>(d[3].value), "K3P9VN2RWD.com.orvento.clipvane.shared");
        EXPECT_EQ(d[4].key, kc::Key::UseDataProtectionKeychain);
        EXPECT_TRUE(std::get<bool>(d[4].value));
    };

    const auto& query = calls[0].dictionary;
    EXPECT_EQ(calls[0].op, Op::CopyMatching);
    ASSERT_EQ(query.size(), 7u);
    common(query);
    EXPECT_EQ(query[5].key, kc::Key::ReturnData);
    EXPECT_TRUE(std::get<bool>(query[5].value));
    EXPECT_EQ(query[6].key, kc::Key::MatchLimit);

    const auto& add = calls[1].dictionary;
    EXPECT_EQ(calls[1].op, Op::Add);
    ASSERT_EQ(add.size(), 8u);
    common(add);
    EXPECT_EQ(add[5].key, kc::Key::Accessible);
    EXPECT_EQ(std::get<kc::Accessibility>(add[5].value), kc::Accessibility::AfterFirstUnlock);
    EXPECT_EQ(add[6].key, kc::Key::Synchronizable);
    EXPECT_FALSE(std::get<bool>(add[6].value));
    EXPECT_EQ(add[7].key, kc::Key::ValueData);
    EXPECT_EQ(std::get<kc::SecretBytes>(add[7].value), kc::SecretBytes(48, 0x0a));

    EXPECT_EQ(calls[2].op, Op::Delete);
    // The delete carries the five shared attributes and nothing more, so it names the same item as
    // the query and the add.
    EXPECT_EQ(calls[2].dictionary.size(), 5u);
    common(calls[2].dictionary);
}

TEST(WorkspaceKey, DeleteReportsSuccessWithOrWithoutAnItemAndOtherwiseTheStatus) {
    struct Case {
        std::optional<kc::SecretBytes> held;
        std::optional<kc::Status> fails;
        std::optional<kc::Status> error;
    };
    for (const auto& c : std::vector<Case>{{bytes(48), {}, {}},
                                           {std::nullopt, {}, {}},
                                           {bytes(48), kc::status::interaction_not_allowed, -25308},
                                           {bytes(48), kc::status::not_available, -25291}}) {
        // A fresh fake for each case keeps one case's item and failure from reaching the next.
        Installed k;
        k.chain->hold(c.held);
        k.chain->fail(Op::Delete, c.fails);
        auto r = workspace_key::keychain::delete_();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            // A refused delete must leave the item in place.
            EXPECT_TRUE(k.chain->held());
        } else {
            EXPECT_TRUE(r);
            EXPECT_FALSE(k.chain->held());
        }
    }
}

TEST(WorkspaceKey, WithoutAnInstalledKeychainThereIsNoKeyAndNoOtherKeychainIsTouched) {
    auto before = kc::install(nullptr);
    std::string err;
    diag::set_sink([&](std::string_view s) { err.append(s); });
    // This is an EXPECT so that the sink and the earlier keychain are restored below even when it
    // fails. The sink refers to the local err and must not outlive it.
    EXPECT_FALSE(workspace_key::engine_handoff());
    diag::set_sink(nullptr);
    kc::install(before);
    EXPECT_EQ(err, none_line(-25291));
}

}  // namespace
