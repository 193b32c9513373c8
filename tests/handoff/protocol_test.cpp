// The real clipvane-sync binary on its pipes: once mode, line mode, ordering, bad input, the store
// file, processes racing on one store, and kills in the middle of a change.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/sqlite_store.hpp"
#include "codec.hpp"
#include "support/tool_process.hpp"

namespace handoff_test {
namespace {

const std::string kOk = R"({"ok":true})";
const std::string kBad = R"({"error":"bad_request","ok":false})";
const std::string kUnknown = R"({"error":"unknown_op","ok":false})";
const std::string kStatus = R"({"account":"available","container":"iCloud.com.orvento.clipvane","ok":true})";

class Protocol : public ::testing::Test {
protected:
    TempDir dir;
    std::map<std::string, std::string> env = toolEnvironment(dir.path());
    std::filesystem::path storeFile() const { return dir.path() / "store.sqlite"; }

    // A run that must end with status 0 and write nothing on standard error.
    std::vector<std::string> run(const std::vector<std::string>& args, std::string_view input) {
        RunResult r = runTool(args, input, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (!r.out.empty()) { EXPECT_EQ(r.out.back(), '\n'); }
        return r.lines();
    }

    cloud::Database& store() {
        if (!container_) container_ = cloud::openSqliteContainer("x", cloud::SqliteOptions{storeFile()});
        return container_->privateCloudDatabase();
    }
    std::optional<cloud::Record> stored(const std::string& name) {
        auto r = store().fetchRecord(cloud::RecordId{name, {"Handoff", std::string(cloud::kCurrentUserDefaultName)}});
        return r ? std::optional<cloud::Record>(*r) : std::nullopt;
    }

private:
    std::shared_ptr<cloud::Container> container_;
};

std::string sendLine(const std::string& record, const cloud::Bytes& doc) {
    return R"({"op":"send","record":")" + record + R"(","doc":")" + handoff::encodeBase64(doc) + "\"}\n";
}

cloud::Bytes pattern(std::size_t size, int seed) {
    cloud::Bytes b(size);
    for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>((seed * 7 + k) % 251);
    return b;
}

TEST_F(Protocol, OnceModeAnswersOneRequestAndReadsNoInput) {
    EXPECT_EQ(run({"--once", "status"}, "{\"op\":\"fetch\"}\n{\"op\":\"fetch\"}\n"), std::vector<std::string>{kStatus});
}

TEST_F(Protocol, OnceModeTakesTheArgumentVerbatim) {
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    };
    const Case cases[] = {
        {{"--once", "stat"}, kUnknown},
        {{"--once", ""}, kUnknown},
        {{"--once", "sta\"tus"}, kBad},
        {{"--once", "status", "--once", "fetch"}, kStatus},
        {{"first", "--once", "fetch", "last"}, R"({"ok":true,"projects":[]})"},
        {{"--once", R"(claim","record":"p1)"}, R"({"error":"empty","ok":false})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args, "{\"op\":\"status\"}\n"), std::vector<std::string>{c.reply}) << c.args[1];
    }
}

TEST_F(Protocol, OnceAsTheLastArgumentServesInput) {
    EXPECT_EQ(run({"--once"}, "{\"op\":\"status\"}\n{\"op\":\"x\"}\n"), (std::vector<std::string>{kStatus, kUnknown}));
}

TEST_F(Protocol, LineModeTerminatorsAndEmptyLines) {
    EXPECT_EQ(run({}, "\n\r\n \n\n{\"op\":\"status\"}\r\n{\"op\":\"nope\"}\n{\"op\":\"status\"}"),
              (std::vector<std::string>{kBad, kStatus, kUnknown, kStatus}));
    EXPECT_EQ(run({}, ""), std::vector<std::string>{});
    EXPECT_EQ(run({}, "\n\n\r\n"), std::vector<std::string>{});
}

TEST_F(Protocol, EachReplyArrivesBeforeTheNextRequest) {
    ToolProcess tool({}, env);
    const std::pair<std::string, std::string> steps[] = {
        {R"({"op":"send","record":"p1","doc":"ZG9j"})", kOk},
        {R"({"op":"claim","record":"p1","openedOn":"A"})", kOk},
        {R"({"op":"claim","record":"p1","openedOn":"B"})", R"({"error":"taken","ok":false,"openedOn":"A"})"},
        {R"({"op":"release","record":"p1","openedOn":"A"})", kOk},
    };
    for (const auto& [request, reply] : steps) {
        ASSERT_TRUE(tool.write(request + "\n"));
        EXPECT_EQ(tool.readLine(), reply) << request;
    }
    std::string out, err;
    EXPECT_EQ(tool.finish(&out, &err), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

// A caller that sends many requests at once, and keeps the input open: every reply comes, in order
// and whole, none held back for input that has not come; then a request on its own gets its reply.
TEST_F(Protocol, RequestsSentTogetherAreAllAnsweredWhileTheInputStaysOpen) {
    ASSERT_EQ(run({}, sendLine("p1", pattern(300000, 1)) + sendLine("p2", pattern(300000, 2))),
              (std::vector<std::string>{kOk, kOk}));
    const auto fetched = run({}, "{\"op\":\"fetch\"}\n");
    ASSERT_EQ(fetched.size(), 1u);
    ToolProcess tool({}, env);
    std::string requests;
    std::vector<std::string> expected;
    for (int i = 0; i < 45; ++i) {
        // Short replies, and now and then a fetch's reply of more than a megabyte.
        const std::pair<std::string, std::string> step = i % 9 == 4   ? std::pair{R"({"op":"fetch"})", fetched[0]}
                                                         : i % 3 == 0 ? std::pair{R"({"op":"status"})", kStatus}
                                                         : i % 3 == 1 ? std::pair{R"({"op":"nope"})", kUnknown}
                                                                      : std::pair{"{}", kBad};
        requests += step.first + "\n";
        expected.push_back(step.second);
    }
    ASSERT_TRUE(tool.write(requests));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto reply = tool.readLine();
        ASSERT_TRUE(reply) << "no reply " << i;
        EXPECT_TRUE(*reply == expected[i]) << "reply " << i << ": " << reply->substr(0, 80);
    }
    ASSERT_TRUE(tool.write("{\"op\":\"status\"}\n"));
    EXPECT_EQ(tool.readLine(), kStatus);
    std::string out, err;
    EXPECT_EQ(tool.finish(&out, &err), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST_F(Protocol, NonBlockingInputIsWaitedForUntilItCloses) {
    ToolProcess tool({}, env, toolPath(), Streams::NonBlockingInput);
    ASSERT_TRUE(tool.write("{\"op\":\"status\"}\n"));
    EXPECT_EQ(tool.readLine(), kStatus);
    // Half a line, and nothing more to read for now: the tool must wait for the rest.
    ASSERT_TRUE(tool.write("{\"op\":\"sta"));
    ASSERT_TRUE(tool.waitUntilPolling());
    ASSERT_TRUE(tool.write("tus\"}\n"));
    EXPECT_EQ(tool.readLine(), kStatus);
    ASSERT_TRUE(tool.write("{\"op\":\"x\"}"));
    std::string out, err;
    EXPECT_EQ(tool.finish(&out, &err), 0);
    EXPECT_EQ(out, kUnknown + "\n");
    EXPECT_EQ(err, "");
}

// A caller that leaves the tool's output non-blocking (a pipe, or one socket for both directions)
// and reads only when it is ready: replies far longer than the system's buffers come whole, and so
// does every later one, in order.
TEST_F(Protocol, NonBlockingOutputIsWaitedForUntilEveryReplyIsWhole) {
    const cloud::Bytes doc = pattern(400000, 3);
    ASSERT_EQ(run({}, sendLine("big", doc)), std::vector<std::string>{kOk});
    const auto fetched = run({}, "{\"op\":\"fetch\"}\n");
    ASSERT_EQ(fetched.size(), 1u);
    const auto projects = nlohmann::json::parse(fetched[0])["projects"];
    ASSERT_EQ(projects.size(), 1u);
    ASSERT_EQ(handoff::decodeBase64(projects[0]["doc"].get<std::string>()), doc);

    for (const Streams streams : {Streams::NonBlockingOutput, Streams::NonBlockingSocket}) {
        SCOPED_TRACE(streams == Streams::NonBlockingOutput ? "pipe" : "socket");
        ToolProcess tool({}, env, toolPath(), streams);
        ASSERT_TRUE(tool.write("{\"op\":\"fetch\"}\n{\"op\":\"fetch\"}\n{\"op\":\"status\"}\n"));
        // Nothing is read until the tool has filled what the system holds for the caller and waits.
        EXPECT_TRUE(tool.waitUntilPolling(32 << 10));
        RunResult r;
        r.status = tool.finish(&r.out, &r.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with('\n'));
        // Compared whole, and reported by their lengths: a reply runs to half a megabyte.
        std::string lengths;
        for (const auto& line : r.lines()) lengths += std::to_string(line.size()) + " ";
        EXPECT_TRUE(r.lines() == (std::vector<std::string>{fetched[0], fetched[0], kStatus}))
            << "lengths " << lengths << "instead of " << fetched[0].size() << " " << fetched[0].size() << " "
            << kStatus.size();
    }
}

TEST_F(Protocol, BadInputGetsItsReplyAndTheLoopGoesOn) {
    std::string junk(5 << 20, '\0');
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 256);
    std::erase(junk, '\n');
    const std::string input = junk + "\n" +                       // binary junk, megabytes
                              std::string(1 << 20, '[') + "\n" +  // deep nesting, never closed
                              "{\"a\":" + std::string(300000, '[') + std::string(300000, ']') +
                              ",\"op\":\"status\"}\n" +
                              R"({"op":"status","n":1e400})"
                              "\n" +
                              R"({"op":"fetch","op":"status"})"
                              "\n" +
                              R"({"op":"status","pad":")" + std::string(3 << 20, 'x') + "\"}\n" +
                              "{\"op\":\"status\"}\n" + R"({"op":"sta)";  // a truncated last line
    EXPECT_EQ(run({}, input),
              (std::vector<std::string>{kBad, kBad, kStatus, kStatus, kStatus, kStatus, kStatus, kBad}));
}

TEST_F(Protocol, ALineWithANulByteIsABadRequestAsAWhole) {
    ASSERT_EQ(run({}, "{\"op\":\"send\",\"record\":\"p1\",\"doc\":\"\"}\n"), std::vector<std::string>{kOk});
    using namespace std::string_literals;
    EXPECT_EQ(run({},
                  "{\"op\":\"claim\",\"record\":\"p1\"}\0{\"junk\":1}\n"
                  "{\"op\":\"done\",\"record\":\"p1\"}\0\n"s),
              (std::vector<std::string>{kBad, kBad}));
    EXPECT_FALSE(stored("receipt-p1"));
    EXPECT_TRUE(stored("p1"));
}

TEST_F(Protocol, InvalidUtf8IsReplacedBeforeParsing) {
    const auto lines = run({},
                           "{\"op\":\"send\",\"record\":\"p\xFF\",\"doc\":\"\"}\n"
                           "{\"op\":\"claim\",\"record\":\"p\xFF\",\"openedOn\":\"Mac \xC3\"}\n"
                           "{\"op\":\"claim\",\"record\":\"p\xEF\xBF\xBD\",\"openedOn\":\"B\"}\n"
                           "{\"op\":\"fetch\"}\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], kOk);
    EXPECT_EQ(lines[2], "{\"error\":\"taken\",\"ok\":false,\"openedOn\":\"Mac \xEF\xBF\xBD\"}");
    EXPECT_NE(lines[3].find("\"record\":\"p\xEF\xBF\xBD\""), std::string::npos) << lines[3];
}

TEST_F(Protocol, DocumentsUpTo800000BytesTravelWhole) {
    const cloud::Bytes doc = pattern(800000, 1);
    const auto lines = run({}, sendLine("big", doc) + sendLine("bigger", pattern(800001, 2)) + "{\"op\":\"fetch\"}\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kOk);
    EXPECT_EQ(lines[1], kBad);
    const auto fetched = nlohmann::json::parse(lines[2]);
    ASSERT_EQ(fetched["projects"].size(), 1u);
    EXPECT_EQ(fetched["projects"][0]["record"], "big");
    EXPECT_EQ(handoff::decodeBase64(fetched["projects"][0]["doc"].get<std::string>()), doc);
    EXPECT_NE(lines[2].find("\\/"), std::string::npos);
    EXPECT_EQ(lines[2].find("\"/"), std::string::npos);
}

// libpq (with the TLS, Kerberos and LDAP libraries it needs) is loaded for a PostgreSQL store only:
// where the libpq found cannot be loaded, a SQLite store still answers, and a PostgreSQL store ends
// the tool with the status the system's loader gives a program whose library is missing.
TEST_F(Protocol, LibpqIsLoadedForAPostgreSqlStoreOnly) {
    std::ofstream(dir.path() / "libpq.so.5") << "not a library";
    env["LD_LIBRARY_PATH"] = dir.path().string();
    EXPECT_EQ(run({}, R"({"op":"send","record":"p","doc":""})"
                      "\n"),
              std::vector<std::string>{kOk});

    env["CLIPVANE_SYNC_STORE"] = "postgresql://clipvane:secret@127.0.0.1:1/clipvane";
    const RunResult r = runTool({}, "{\"op\":\"status\"}\n", env);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "standard error stays silent, whatever fails";
}

TEST_F(Protocol, ContainerAndStoreComeFromTheBundle) {
    struct Case {
        std::string info;
        std::string container;
    };
    const Case cases[] = {
        {"<key>ClipvaneSyncContainer</key><string>iCloud.test/odd</string>", "iCloud.test\\/odd"},
        {"<key>CFBundleIdentifier</key><string>com.orvento.clipvane.dev.sync</string>",
         "iCloud.com.orvento.clipvane.dev"},
        {"", "iCloud.com.orvento.clipvane"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const auto bundle = dir.path() / ("Tool" + std::to_string(n++) + ".app") / "Contents";
        std::filesystem::create_directories(bundle / "MacOS");
        std::filesystem::copy_file(toolPath(), bundle / "MacOS" / "clipvane-sync");
        std::ofstream(bundle / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" << c.info << "</dict></plist>";
        const auto home = dir.path() / (numbered("home", n));
        const std::map<std::string, std::string> bundleEnv{{"HOME", home.string()}, {"CLIPVANE_SYNC_STORE", ""}};
        auto r = runTool({"--once", "status"}, "", bundleEnv, bundle / "MacOS" / "clipvane-sync");
        EXPECT_EQ(r.lines(), std::vector<std::string>{R"({"account":"available","container":")" + c.container +
                                                      R"(","ok":true})"});
        EXPECT_EQ(r.err, "");
        // Status touches no store; the first send creates the container's own file.
        const auto folder = home / "Library" / "Application Support" / "clipvane-sync";
        EXPECT_FALSE(std::filesystem::exists(folder));
        r = runTool({}, "{\"op\":\"send\",\"record\":\"p\",\"doc\":\"\"}\n", bundleEnv,
                    bundle / "MacOS" / "clipvane-sync");
        EXPECT_EQ(r.lines(), std::vector<std::string>{kOk});
        ASSERT_TRUE(std::filesystem::is_directory(folder));
        auto files = std::distance(std::filesystem::directory_iterator(folder), {});
        EXPECT_EQ(files, 1);
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
            EXPECT_EQ(entry.path().extension(), ".sqlite");
        }
    }
}

TEST_F(Protocol, ProcessesRacingToClaimHaveExactlyOneWinner) {
    ASSERT_EQ(run({}, "{\"op\":\"send\",\"record\":\"p\",\"doc\":\"\"}\n"), std::vector<std::string>{kOk});
    constexpr int kMacs = 8;
    for (int round = 0; round < 3; ++round) {
        const std::string record = numbered("race", round);
        std::vector<std::unique_ptr<ToolProcess>> macs;
        for (int i = 0; i < kMacs; ++i) macs.push_back(std::make_unique<ToolProcess>(std::vector<std::string>{}, env));
        for (int i = 0; i < kMacs; ++i) {
            ASSERT_TRUE(macs[i]->write(R"({"op":"claim","record":")" + record + R"(","openedOn":"Mac )" +
                                       std::to_string(i) + "\"}\n"));
        }
        int winner = -1;
        std::vector<std::string> replies;
        for (int i = 0; i < kMacs; ++i) {
            std::string out, err;
            EXPECT_EQ(macs[i]->finish(&out, &err), 0);
            EXPECT_EQ(err, "");
            replies.push_back(out);
            if (out == kOk + "\n") {
                EXPECT_EQ(winner, -1) << "two winners";
                winner = i;
            }
        }
        ASSERT_NE(winner, -1);
        for (int i = 0; i < kMacs; ++i) {
            if (i == winner) continue;
            EXPECT_EQ(replies[i], R"({"error":"taken","ok":false,"openedOn":"Mac )" + std::to_string(winner) + "\"}\n");
        }
    }
}

// Feeds `input` to a tool, lets it answer `answered` requests, then kills it while it works on the
// next ones.
void killAfter(const std::map<std::string, std::string>& env, const std::string& input, int answered) {
    ToolProcess tool({}, env);
    std::thread feeder([&] { tool.write(input); });
    for (int i = 0; i < answered; ++i) ASSERT_EQ(tool.readLine(), kOk);
    tool.kill();
    feeder.join();
    EXPECT_EQ(tool.finish(), -SIGKILL);
}

void expectIntact(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(Protocol, AKilledSendLeavesTheWholeDocumentOrNothing) {
    constexpr int kSends = 200;
    std::string input;
    for (int i = 0; i < kSends; ++i) input += sendLine(numbered("s", i), pattern(100000, i));
    killAfter(env, input, 25);
    expectIntact(storeFile());
    int present = 0;
    for (int i = 0; i < kSends; ++i) {
        auto r = stored(numbered("s", i));
        if (!r) continue;
        ++present;
        EXPECT_EQ(*cloud::get<cloud::Bytes>(r->encryptedValues, "doc"), pattern(100000, i)) << i;
        EXPECT_TRUE(cloud::get<cloud::Date>(r->values, "sentAt"));
        EXPECT_TRUE(cloud::get<std::int64_t>(r->values, "schemaVersion"));
    }
    EXPECT_GE(present, 25);
}

TEST_F(Protocol, AKilledDoneLeavesBothChangesOrNeither) {
    constexpr int kProjects = 300;
    std::string sends, dones;
    for (int i = 0; i < kProjects; ++i) {
        sends += sendLine(numbered("d", i), pattern(2000, i));
        dones += R"({"op":"done","record":"d)" + std::to_string(i) +
                 R"(","openedOn":"Finisher"})"
                 "\n";
    }
    ASSERT_EQ(run({}, sends).size(), static_cast<std::size_t>(kProjects));
    killAfter(env, dones, 25);
    expectIntact(storeFile());
    int finished = 0;
    for (int i = 0; i < kProjects; ++i) {
        const bool handoffLeft = stored(numbered("d", i)).has_value();
        const auto receipt = stored("receipt-d" + std::to_string(i));
        EXPECT_NE(handoffLeft, receipt.has_value()) << i;
        if (receipt) {
            ++finished;
            EXPECT_EQ(*cloud::get<std::string>(receipt->values, "openedOn"), "Finisher");
        }
    }
    EXPECT_GE(finished, 25);
}

}  // namespace
}  // namespace handoff_test
