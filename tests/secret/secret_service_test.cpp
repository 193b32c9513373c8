// The workspace key on a real gnome-keyring, one launch per process.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "keyring/keyring_session.hpp"

namespace {

using namespace keyring_test;

const std::string attributes =
    "access-group=K3P9VN2RWD.com.orvento.clipvane.shared;account=workspace-key-v1;"
    "service=com.orvento.clipvane.workspace;xdg:schema=com.orvento.clipvane.Keychain;";

std::string none_line(int status) {
    return "[workspace-key] none (OSStatus " + std::to_string(status) + "): data stays unencrypted\n";
}

std::vector<std::string> items(const KeyringSession& s) {
    auto r = probe(s, {"show"});
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    return lines;
}

// The key bytes as the item shows them: the line without ":" and line feed.
std::string key_hex(std::string line) {
    line.erase(32, 1);
    line.pop_back();
    return line;
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.start_keyring()); }
    KeyringSession session;
};

TEST_F(Keyring, FirstLaunchStoresOneItemAndTheNextLaunchHandsOverTheSameLine) {
    auto first = probe(session, {"handoff"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{32}:[0-9a-f]{64}\n"))) << first.out.size();
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(items(session),
              std::vector<std::string>{"Clipvane workspace key|" + attributes + "|unlocked|48|" + key_hex(first.out)});

    auto second = probe(session, {"handoff"});
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(items(session).size(), 1u);
}

TEST_F(Keyring, DeleteSucceedsWithoutAnItemAndAfterItTheNextLaunchMakesANewKey) {
    auto nothing = probe(session, {"delete"});
    EXPECT_EQ(nothing.exit_code, 0) << nothing.out;

    auto first = probe(session, {"handoff"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto deleted = probe(session, {"delete"});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.out;
    EXPECT_TRUE(items(session).empty());

    auto next = probe(session, {"handoff"});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_NE(next.out, first.out);
    EXPECT_EQ(items(session).size(), 1u);
}

class WrongLength : public Keyring, public ::testing::WithParamInterface<int> {};

TEST_P(WrongLength, IsReportedOnEveryLaunchAndLeftAsItIs) {
    ASSERT_EQ(probe(session, {"store", std::to_string(GetParam())}).exit_code, 0);
    for (int launch = 0; launch < 2; ++launch) {
        auto r = probe(session, {"handoff"});
        EXPECT_EQ(r.exit_code, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, none_line(-1));
    }
    auto left = items(session);
    ASSERT_EQ(left.size(), 1u);
    std::string bytes;
    for (int i = 0; i < GetParam(); ++i) bytes += "41";  // what the probe stores
    EXPECT_TRUE(left[0].ends_with("|unlocked|" + std::to_string(GetParam()) + "|" + bytes)) << left[0];
}

INSTANTIATE_TEST_SUITE_P(Keyring, WrongLength, ::testing::Values(47, 49, 0));

// A locked collection is never unlocked: that would put a password prompt in
// front of start-up. The engine starts without a key instead.
class Locked : public Keyring, public ::testing::WithParamInterface<bool> {};

TEST_P(Locked, StartsWithoutAKeyAndCreatesNothing) {
    bool item_before = GetParam();
    if (item_before) { ASSERT_EQ(probe(session, {"handoff"}).exit_code, 0); }
    ASSERT_EQ(probe(session, {"lock"}).exit_code, 0);

    auto r = probe(session, {"handoff"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, none_line(-25308));
    auto left = items(session);
    EXPECT_EQ(left.size(), item_before ? 1u : 0u);
    if (item_before) {
        EXPECT_NE(left[0].find("|locked|"), std::string::npos);
        auto del = probe(session, {"delete"});
        EXPECT_EQ(del.exit_code, 3);
        EXPECT_EQ(del.out, "-25308\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Keyring, Locked, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "ItemPresent" : "Empty"; });

TEST(NoSecretService, StartsWithoutAKey) {
    KeyringSession bare;  // a bus, and no keyring on it
    struct Case {
        const char* name;
        Env env;
    };
    for (const auto& c :
         {Case{"bus without the service", {}},
          Case{"no bus at all", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bare.root() / "none").string()}}}}) {
        auto r = probe(bare, {"handoff"}, c.env);
        EXPECT_EQ(r.exit_code, 3) << c.name;
        EXPECT_EQ(r.err, none_line(-25291)) << c.name;
    }
}

TEST_F(Keyring, AnAddLockHeldElsewhereIsWaitedForOnlyUntilTheDeadline) {
    Process holder({CV_KEYCHAIN_PROBE, "hold-lock"}, session.env());
    ASSERT_EQ(holder.read_line(), "held");

    auto r = probe(session, {"handoff", "--deadline-ms", "200"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, none_line(-25291));
    EXPECT_TRUE(items(session).empty());

    // The lock's holder ends: the next launch gets its key.
    EXPECT_EQ(holder.finish().exit_code, 0);
    EXPECT_EQ(probe(session, {"handoff"}).exit_code, 0);
}

// One deadline bounds the whole hand-off. This service answers each search
// 1.6 s after it comes, so the query's search takes most of the 3 s limit
// and the add's search, begun after it, cannot end before the limit: the add
// is cut off there and never asks for the collection. A limit of its own for
// each call would let the add go on to find that there is no collection to
// add to. (On a machine slow enough to cut off the query's search already,
// the outcome is the same.) The probe connects first, so the query's time is
// the service's.
TEST(SlowSecretService, TheWholeHandOffEndsByOneDeadline) {
    KeyringSession session;
    Process service({"/usr/bin/python3", CV_STANDIN_SECRET_SERVICE, "1600"}, session.env());
    ASSERT_EQ(service.read_line(), "ready");

    auto r = probe(session, {"handoff", "--deadline-ms", "3000", "--connected"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, none_line(-25291));
    auto calls = service.finish().out;
    EXPECT_TRUE(calls.starts_with("SearchItems\n")) << calls;
    EXPECT_EQ(calls.find("ReadAlias"), std::string::npos) << calls;
}

TEST_F(Keyring, AHandOffWithNoTimeLeftAsksTheServiceNothing) {
    auto r = probe(session, {"handoff", "--deadline-ms", "0"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, none_line(-25291));
    EXPECT_TRUE(items(session).empty());
}

TEST_F(Keyring, ProcessesRacingOnAnEmptyKeyringAllGetTheOneStoredKey) {
    std::vector<std::unique_ptr<Process>> racers;
    auto env = session.env();
    for (int i = 0; i < 8; ++i)
        racers.push_back(
            std::make_unique<Process>(std::vector<std::string>{CV_KEYCHAIN_PROBE, "handoff", "--after-stdin"}, env));
    // Released together: each starts its query the moment its input ends.
    for (auto& p : racers) p->close_stdin();
    std::vector<std::string> lines;
    for (auto& p : racers) {
        auto r = p->finish();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        lines.push_back(r.out);
    }
    for (const auto& line : lines) EXPECT_EQ(line, lines.front());
    auto stored = items(session);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].find(key_hex(lines.front())), std::string::npos);
}

}  // namespace
