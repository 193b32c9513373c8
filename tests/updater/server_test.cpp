// The updater against a real HTTPS update server on loopback: a test
// certificate authority made by openssl, archives made with tar and signed
// with the minisign command.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "https_server.hpp"
#include "support.hpp"
#include "updater.hpp"

namespace {

using namespace platform::updater;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvtest::EnvVar;
using cvtest::Handler;
using cvtest::redirect;
using cvtest::reply;
using cvtest::Server;

// Copies by iterator range, so zero bytes inside an archive do not cut the text short.
std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Gives each test its own HTTPS server, signing key and folder, with an "old" bundle installed and
// a "new" one packed as an archive. A test puts answers on the server's routes, builds an updater
// aimed at them and compares the outcome with the exact text or bytes. Only the certificate
// authority is shared between tests.
class UpdateServer : public ::testing::Test {
protected:
    // Made once for the suite. `SetUp` takes the server's certificate and key from it, so it has
    // to exist before the first test starts; googletest runs `SetUpTestSuite` ahead of that.
    static inline std::unique_ptr<cvtest::TestPki> pki;
    static void SetUpTestSuite() { pki = std::make_unique<cvtest::TestPki>(); }
    static void TearDownTestSuite() { pki.reset(); }

    cvtest::Signer signer;
    cvtest::TempDir work;
    // Held by pointer because the value for `TMPDIR` depends on `work` and is only set in `SetUp`.
    // Declared after `work`, so they are destroyed before it.
    std::unique_ptr<EnvVar> tmpdir, no_proxy, no_proxy_upper;
    std::unique_ptr<Server> server;
    fs::path installed, src;
    // State of the installed bundle at the end of `SetUp`, the reference for
    // `expect_installed_unchanged`.
    std::map<std::string, std::string> before;
    std::vector<std::uint8_t> archive;  // the new bundle, as tar makes it

    // The order matters: `TMPDIR` is redirected into `work` before an updater exists, so that
    // leftovers can be looked for in one known place, and the server must run before `url` can
    // read its port.
    void SetUp() override {
        fs::create_directories(work / "tmp");
        tmpdir = std::make_unique<EnvVar>("TMPDIR", (work / "tmp").c_str());
        // Loopback never goes through a proxy of the machine.
        no_proxy = std::make_unique<EnvVar>("no_proxy", "127.0.0.1,localhost");
        no_proxy_upper = std::make_unique<EnvVar>("NO_PROXY", "127.0.0.1,localhost");
        server = Server::start<httplib::SSLServer>(pki->server_pem.c_str(), pki->server_key.c_str());
        fs::create_directories(work / "Applications");
        installed = cvtest::make_bundle(work / "Applications", "old");
        fs::create_directories(work / "src");
        src = cvtest::make_bundle(work / "src", "new");
        // Packed from the parent folder by relative name, so every entry path begins with
        // `Clipvane.app`.
        archive = cvtest::tar_gz(work / "src", {"Clipvane.app"});
        before = cvtest::snapshot(installed);
    }
    // The server goes first, while the members that its handlers capture through `this`, such as
    // `archive`, still exist.
    void TearDown() override { server.reset(); }

    // The port is known only once the server has started. `host` can be changed to reach the same
    // server under another name, which the certificate test does with "localhost".
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(server->port) + path;
    }

    // Goes through `Config::from_json`, so the endpoints must pass the settings' own checks. The
    // overload below takes a ready `Config` and skips them, which the time limit test needs for
    // its plain HTTP endpoints.
    UpdaterBuilder builder(const std::vector<std::string>& endpoints) {
        json settings = {{"endpoints", endpoints}, {"pubkey", signer.pubkey_b64()}, {"requireSignedVersion", true}};
        auto config = Config::from_json(settings);
        EXPECT_TRUE(config) << config.error();
        return builder(*config);
    }
    // Fixes the running version at 1.0.2801 and the target at an Apple silicon app bundle, so
    // results do not depend on the machine running the tests. The executable path lies inside
    // `installed`, which makes that the bundle an installation replaces. The lambda reads
    // `installed` through `this` when it is called, so the fixture must still be alive then.
    UpdaterBuilder builder(const Config& config) {
        UpdaterBuilder b(config, *semver::Version::parse("1.0.2801"));
        b.target(Target{"darwin", "aarch64", "app"})
            .executable_path([this] { return installed / "Contents/MacOS/murk-engine-app"; })
            .extra_ca_file(pki->ca_pem);
        return b;
    }
    Updater updater(const std::vector<std::string>& endpoints, std::chrono::nanoseconds timeout = default_timeout) {
        auto u = builder(endpoints).timeout(timeout).build();
        EXPECT_TRUE(u) << u.error();
        return *u;
    }

    // A release description for this Mac.
    json release(const std::string& version, const std::string& signature,
                 const std::string& archive_path = "/dl/app.tar.gz") {
        // The Linux entry is a decoy: its URL and signature differ, so picking the wrong platform
        // would show. `version` goes in as given, with or without a leading `v`, and need not
        // match the version in the signature.
        return {{"version", version},
                {"notes", "Faster imports"},
                {"pub_date", "2024-05-01T10:00:00Z"},
                {"platforms",
                 {{"darwin-aarch64-app", {{"url", url(archive_path)}, {"signature", signature}}},
                  {"linux-x86_64", {{"url", url("/dl/other")}, {"signature", "x"}}}}}};
    }
    // The version is placed in the signature's trusted comment, after a tab, as
    // `version:1.0.2802`. The updater compares it with the announced version, so passing a
    // different one here makes a mismatch on purpose.
    std::string sign(const std::vector<std::uint8_t>& data, const std::string& version, bool legacy = false) {
        return signer.sign(data, legacy, "timestamp:1714557600\tversion:" + version);
    }
    // Replaces both routes, so a loop can publish a new release for each case. The bytes are
    // served as given and need not be the ones that were signed.
    void publish(const json& description, const std::vector<std::uint8_t>& bytes) {
        server->route("/stable/latest.json", reply(200, description.dump()));
        server->route("/dl/app.tar.gz", reply(200, as_text(bytes), "application/octet-stream"));
    }
    // Checks two things: the bundle has the same content as in the snapshot, and the updater left
    // no working files in the redirected temporary folder.
    void expect_installed_unchanged() {
        EXPECT_EQ(cvtest::snapshot(installed), before);
        EXPECT_TRUE(cvtest::update_leftovers(work / "tmp").empty());
    }
};

TEST_F(UpdateServer, ChecksDownloadsVerifiesAndInstallsANewerRelease) {
    // Both signature formats have to pass through the same check, download and installation.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        publish(release("v1.0.2802", sign(archive, "1.0.2802", legacy)), archive);
        auto u = updater({url("/stable/latest.json")});
        auto found = u.check();
        // The result has two layers: the outer one holds an error or an answer, the inner one is
        // empty when there is nothing newer. `**found` is valid only after both have been tested.
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found);
        const Update& update = **found;
        // Announced as `v1.0.2802` but reported without the `v`, and still matched with the
        // signature's `1.0.2802`.
        EXPECT_EQ(update.version(), "1.0.2802");
        EXPECT_EQ(update.notes(), "Faster imports");
        EXPECT_EQ(update.pub_date(), "2024-05-01T10:00:00Z");
        EXPECT_EQ(update.download_url(), url("/dl/app.tar.gz"));

        // Each entry holds the size of one piece, not a running total, so the sizes must add up to
        // the archive's length.
        std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> pieces;
        int finished = 0;
        std::size_t pieces_at_finish = 0;
        auto bytes =
            update.download([&](std::size_t n, std::optional<std::uint64_t> total) { pieces.emplace_back(n, total); },
                            [&] { ++finished, pieces_at_finish = pieces.size(); });
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, archive);
        EXPECT_EQ(finished, 1);
        // The count taken inside the finish callback equals the final count, so no piece was
        // reported after the finish.
        EXPECT_EQ(pieces_at_finish, pieces.size());
        std::uint64_t sum = 0;
        for (auto& [n, total] : pieces) {
            sum += n;
            // The server sends a body of known length, so the expected total comes with every
            // piece.
            EXPECT_EQ(total, archive.size());
        }
        EXPECT_EQ(sum, archive.size());

        auto done = update.install(*bytes);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(cvtest::read_file(installed / "Contents/Resources/notes.txt"), "notes of new\n");
        EXPECT_TRUE(cvtest::update_leftovers(work / "tmp").empty());

        auto seen = server->seen();
        // Requests are counted from the end, because both rounds use one server and its log may
        // still hold the first round. The last is the archive, the one before it the description.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[seen.size() - 2].accept, "application/json");
        EXPECT_EQ(seen.back().accept, "application/octet-stream");
        EXPECT_EQ(seen.back().user_agent, user_agent);
        EXPECT_EQ(seen[seen.size() - 2].user_agent, user_agent);
        // Back to the old bundle for the second round.
        fs::remove_all(installed);
        cvtest::make_bundle(work / "Applications", "old");
    }
}

TEST_F(UpdateServer, AsksTheEndpointsInOrder) {
    // The archive is never fetched in this test; only the announced version matters.
    const std::string good = release("1.0.2802", sign(archive, "1.0.2802")).dump();
    // Nothing is expected to listen on port 1, so connecting fails before any HTTP exchange.
    const std::string closed = "https://127.0.0.1:1/stable/latest.json";
    // Well-formed JSON without a version. Unlike a body that is not JSON at all, it lets the check
    // go on to the next endpoint.
    const std::string missing_version = R"({"url":"https://x/a","signature":"s"})";
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, Handler>> endpoints;  // path (or full URL) and its answer
        std::string expect;                                      // a version, "none", or an error text
    };
    // A 204 or a body that is not JSON ends the check. An error status, an incomplete description
    // or a failed connection moves on, and if no endpoint gives a release, the specific error is
    // reported: an incomplete description followed by 503 still yields the missing field. The
    // general "Could not fetch" text remains for when there was only a bad status.
    const std::vector<Case> cases = {
        {"204 wins over later endpoints", {{"/a", reply(204)}, {"/b", reply(200, good)}}, "none"},
        {"not JSON ends the check",
         {{"/a", reply(200, "<html>")}, {"/b", reply(200, good)}},
         "error decoding response body for url (" + url("/a") + ")"},
        {"500 from the only endpoint",
         {{"/a", reply(500, "oops")}},
         "Could not fetch a valid release JSON from the remote"},
        {"500 then a release", {{"/a", reply(500)}, {"/b", reply(200, good)}}, "1.0.2802"},
        {"bad description then a release", {{"/a", reply(200, missing_version)}, {"/b", reply(200, good)}}, "1.0.2802"},
        {"bad description then 500",
         {{"/a", reply(200, missing_version)}, {"/b", reply(503)}},
         "missing field `version`"},
        {"unreachable", {{closed, nullptr}}, "error sending request for url (" + closed + ")"},
        {"unreachable then 404",
         {{closed, nullptr}, {"/b", reply(404)}},
         "error sending request for url (" + closed + ")"},
        {"unreachable then a release", {{closed, nullptr}, {"/b", reply(200, good)}}, "1.0.2802"},
        {"redirect followed", {{"/a", redirect(url("/b"))}, {"/b", reply(200, good)}}, "1.0.2802"},
        {"redirect to plain http refused",
         {{"/a", redirect("http://127.0.0.1:1/x")}},
         "error following redirect for url (http://127.0.0.1:1/x)"},
        {"equal version", {{"/a", reply(200, release("1.0.2801", "s").dump())}}, "none"},
        {"older version", {{"/a", reply(200, release("v1.0.2800", "s").dump())}}, "none"},
        {"pre-release of the running version", {{"/a", reply(200, release("1.0.2801-rc.1", "s").dump())}}, "none"},
        {"build metadata decides last", {{"/a", reply(200, release("1.0.2801+1", "s").dump())}}, "1.0.2801+1"},
        {"older without this Mac's entry",
         {{"/a",
           reply(200, R"({"version":"0.1.0","platforms":{"linux-x86_64":{"url":"https://x/a","signature":"s"}}})")}},
         "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found in the response "
         "`platforms` object"},
    };
    // The last case expects an error although 0.1.0 is older than the running version: a missing
    // platform entry is reported even when the release would not be offered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> urls;
        for (const auto& [path, handler] : c.endpoints) {
            // The closed address has no handler and is a full URL, so it gets no route and is
            // passed on unchanged. Entries that start with a slash get the test server's address.
            if (handler) server->route(path, handler);
            urls.push_back(path.starts_with("/") ? url(path) : path);
        }
        auto r = updater(urls).check();
        // Folds the two-layer result into one text, so that errors, versions and "none" can share
        // one column in the table.
        std::string got = !r ? r.error() : (*r ? (*r)->version() : "none");
        EXPECT_EQ(got, c.expect);
    }
    // The 204 case never asked the second endpoint.
    int asked_b = 0;
    for (const auto& s : server->seen()) asked_b += s.path == "/b";
    // Six cases reach `/b`: after a 500, after an incomplete description (twice), after a failed
    // connection (twice) and through the redirect. More would mean that the 204 or the HTML body
    // did not end the check. Adding a case that uses `/b` changes this number.
    EXPECT_EQ(asked_b, 6);
}

TEST_F(UpdateServer, FillsTheEndpointTemplates) {
    server->route("/darwin/aarch64/1.0.2801/app", reply(204));
    // Only the fully filled path has a route, and its 204 gives an empty result without an error.
    // The values come from the target and the running version set in `builder`.
    auto r = updater({url("/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}")}).check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
    EXPECT_EQ(server->seen().back().path, "/darwin/aarch64/1.0.2801/app");
}

TEST_F(UpdateServer, VerifiesCertificatesAndHostNames) {
    server->route("/a", reply(204));
    // The host name "localhost" is in the certificate too.
    auto by_name = updater({url("/a", "localhost")}).check();
    EXPECT_TRUE(by_name) << by_name.error();

    // Without the test authority, the server is not trusted.
    auto untrusted = builder({url("/a")}).extra_ca_file({}).build()->check();
    ASSERT_FALSE(untrusted);
    // A refused certificate gives the same text as a failed connection, so the message alone does
    // not tell the two apart.
    EXPECT_EQ(untrusted.error(), "error sending request for url (" + url("/a") + ")");

    // A trusted certificate for another name.
    cvtest::TempDir other;
    // Makes a key and a request, then signs it with the suite's own authority, whose key lies
    // beside its certificate. The chain is therefore valid and the name is the only thing wrong.
    // The commands are joined with `&&`, so a failure in any step gives a non-zero status and
    // stops the test.
    ASSERT_EQ(
        cvtest::sh("cd " + cvtest::q(other.path.string()) +
                   " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout o.key -out o.csr "
                   "-subj /CN=other.example >/dev/null 2>&1 && printf 'subjectAltName=DNS:other.example\\n' > e.cnf && "
                   "openssl x509 -req -in o.csr -CA " +
                   cvtest::q(pki->ca_pem.string()) + " -CAkey " +
                   cvtest::q((pki->ca_pem.parent_path() / "ca.key").string()) +
                   " -CAcreateserial -days 1 -extfile e.cnf -out o.pem >/dev/null 2>&1"),
        0);
    auto wrong = Server::start<httplib::SSLServer>((other / "o.pem").c_str(), (other / "o.key").c_str());
    wrong->route("/a", reply(204));
    // Connects by IP address, while the certificate names only `other.example`.
    const std::string wrong_url = "https://127.0.0.1:" + std::to_string(wrong->port) + "/a";
    auto mismatch = updater({wrong_url}).check();
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "error sending request for url (" + wrong_url + ")");
}

TEST_F(UpdateServer, UsesTheSystemProxySettings) {
    server->route("/a", reply(204));
    // Takes away the loopback exception from `SetUp` and points the proxy at a port where nothing
    // is expected to listen. The server itself still answers, so a failed check shows that the
    // request went to the proxy.
    EnvVar a("no_proxy", nullptr), b("NO_PROXY", nullptr), c("https_proxy", "http://127.0.0.1:1"),
        d("HTTPS_PROXY", "http://127.0.0.1:1");
    auto r = updater({url("/a")}).check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "error sending request for url (" + url("/a") + ")");
    // With the exception back and the proxy still set, a new updater reaches the server directly.
    EnvVar e("no_proxy", "127.0.0.1");
    EXPECT_TRUE(updater({url("/a")}).check());
}

TEST_F(UpdateServer, DownloadStatusAndLength) {
    publish(release("1.0.2802", sign(archive, "1.0.2802")), archive);
    // One check serves all three downloads below. The update keeps its URL, and only the route
    // behind that URL changes.
    auto found = updater({url("/stable/latest.json")}).check();
    ASSERT_TRUE(found && *found);

    server->route("/dl/app.tar.gz", reply(404));
    int pieces = 0, finished = 0;
    auto missing =
        (*found)->download([&](std::size_t, std::optional<std::uint64_t>) { ++pieces; }, [&] { ++finished; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "`Download request failed with status: 404 Not Found`");
    // A refused status must trigger neither callback, so a caller sees no progress and no finish
    // for an error page.
    EXPECT_EQ(pieces + finished, 0);

    server->route("/dl/app.tar.gz", reply(299, "x", "application/octet-stream"));
    // Both callbacks may be left empty.
    auto odd = (*found)->download({}, {});
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "The signature verification failed");  // 2xx is accepted, then verified

    // Without "Content-Length" there is no expected total.
    server->route("/dl/app.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](std::size_t offset, httplib::DataSink& sink) {
                                             // Sends at most 1000 bytes from `offset` and never
                                             // reads past the end: 2500 bytes would go out as
                                             // 1000, 1000 and 500.
                                             std::size_t n = std::min<std::size_t>(1000, archive.size() - offset);
                                             sink.write(reinterpret_cast<const char*>(archive.data()) + offset, n);
                                             // A chunked body has no declared length, so it ends
                                             // only when the provider says it is done.
                                             if (offset + n == archive.size()) sink.done();
                                             return true;
                                         });
    });
    std::vector<std::optional<std::uint64_t>> totals;
    auto chunked = (*found)->download([&](std::size_t, std::optional<std::uint64_t> t) { totals.push_back(t); }, {});
    ASSERT_TRUE(chunked) << chunked.error();
    // Without at least one piece the loop below would check nothing and still pass.
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_FALSE(t);
}

// Archives and descriptions that stall, each against one limit on the whole
// request. The cases run side by side, so the limit is waited out once.
TEST_F(UpdateServer, TimeLimitCoversTheWholeRequest) {
    // Over plain HTTP: the limit covers a request whatever its scheme, and the
    // exchanges that must succeed within it take a few hundred milliseconds at
    // most on a loaded machine in a sanitized build, where a TLS exchange took
    // seconds. Settings take "https" endpoints only, so the configuration is
    // made here directly.
    const auto limit = 2s;
    // Declared before `running`, so it is destroyed after the tasks that talk to it.
    auto plain = Server::start<httplib::Server>();
    const std::string base = "http://127.0.0.1:" + std::to_string(plain->port);
    // The handlers poll this flag, which lets the end of the test release them early.
    std::atomic<bool>& stopping = plain->stopping;
    // An archive that never ends, and one that trickles: each read is quick,
    // the whole is not.
    plain->route("/dl/forever", [&stopping](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&stopping](std::size_t, httplib::DataSink& sink) {
            static const std::string block(16384, 'x');
            // Returning false makes the server give up the response, so this body ends when the
            // flag is set or the client has gone.
            return !stopping && sink.write(block.data(), block.size());
        });
    });
    plain->route("/dl/slow", [&stopping](const httplib::Request&, httplib::Response& res) {
        // One byte every 20 ms would take 2000 s for 100000 bytes. A limit on single reads would
        // never trigger; only one on the whole request does.
        res.set_content_provider(100000, "application/octet-stream",
                                 [&stopping](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(20ms);
                                     return !stopping && sink.write("x", 1);
                                 });
    });
    // A description whose body stalls, and one whose headers never come.
    plain->route("/stall-body", [&stopping](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/json",
                                 [&stopping](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // The first call sends one of the 1000 declared bytes, so the
                                     // client has the headers and part of the body before the
                                     // stall begins. The loop then waits up to 2000 times 10 ms,
                                     // which is 20 s.
                                     if (offset == 0) return sink.write("{", 1);
                                     for (int i = 0; i < 2000 && !stopping; ++i) std::this_thread::sleep_for(10ms);
                                     return false;
                                 });
    });
    plain->route("/stall-head", [&stopping](const httplib::Request&, httplib::Response& res) {
        // The library sends the status line and headers only after the handler returns, so waiting
        // here holds back the whole response.
        for (int i = 0; i < 2000 && !stopping; ++i) std::this_thread::sleep_for(10ms);
        res.status = 204;
    });
    plain->route("/good", reply(204));

    // An updater that asks the plain server's `paths` in order.
    auto plain_updater = [&](const std::vector<std::string>& paths) {
        // Filled in directly, without `from_json`: no endpoints yet, the test key, and a signed
        // version required.
        Config config{{}, signer.pubkey_b64(), true};
        for (const auto& p : paths) config.endpoints.push_back(base + p);
        auto u = builder(config).timeout(limit).build();
        EXPECT_TRUE(u) << u.error();
        return *u;
    };
    // Sets up the route and the updater at once and returns a function that does the requests
    // later, on its own thread. Each archive gets its own description path, such as
    // `/latest/dl/slow`, so cases running side by side do not replace each other's route.
    auto download = [&](const std::string& path) -> std::function<std::string()> {
        json description = release("1.0.2802", sign(archive, "1.0.2802"));
        // `release` points at the HTTPS server, so the URL is changed to the plain one.
        description["platforms"]["darwin-aarch64-app"]["url"] = base + path;
        plain->route("/latest" + path, reply(200, description.dump()));
        return [u = plain_updater({"/latest" + path})] {
            auto found = u.check();
            // A failed check gets its own prefix, so it cannot pass for the download error that
            // the case expects.
            if (!found || !*found) return "no update: " + (found ? std::string("none") : found.error());
            auto r = (*found)->download({}, {});
            return r ? std::string("downloaded") : r.error();
        };
    };
    // Like `download`, but stops after the check. The returned function holds its own copy of the
    // updater.
    auto check = [&](const std::vector<std::string>& paths) -> std::function<std::string()> {
        return [u = plain_updater(paths)] {
            auto r = u.check();
            return !r ? r.error() : (*r ? std::string("an update") : std::string("none"));
        };
    };
    struct Case {
        std::string what;
        std::function<std::string()> run;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"endless archive", download("/dl/forever"),
         "request or response body error for url (" + base + "/dl/forever)"},
        {"trickling archive", download("/dl/slow"), "request or response body error for url (" + base + "/dl/slow)"},
        // A stalled body ends the check at once; no headers count as no
        // answer, so the next endpoint is asked.
        {"stalled description body", check({"/stall-body", "/good"}),
         "request or response body error for url (" + base + "/stall-body)"},
        {"no description headers", check({"/stall-head"}), "error sending request for url (" + base + "/stall-head)"},
        {"no description headers, then an endpoint that answers", check({"/stall-head", "/good"}), "none"},
    };
    // The stalling handlers give up after 20 s: what ends before has ended
    // by the limit.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A future from `std::async` waits in its destructor until its task has ended. The flag must
    // therefore be set before this vector goes out of scope, or a task that is still stalled would
    // hold up the test.
    std::vector<std::future<std::string>> running;
    // `launch::async` is needed for the cases to overlap. A deferred task would start only at
    // `get`, and `wait_until` would never report it ready.
    for (const auto& c : cases) running.push_back(std::async(std::launch::async, c.run));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (running[i].wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "not ended by the limit";
            // Skips `get`, which would block on the unfinished task.
            continue;
        }
        EXPECT_EQ(running[i].get(), cases[i].result);
    }
    stopping = true;  // ends the handlers of what still runs, so that it returns
}

// Each way of tampering with a release is refused before the installed
// bundle is touched, or by the installation, which then leaves it unchanged.
TEST_F(UpdateServer, TamperSuite) {
    cvtest::Signer stranger;
    auto changed = archive;
    // Flips one bit in the middle. The length stays the same, so the signature has to catch the
    // change.
    changed[changed.size() / 2] ^= 0x40;

    // Packs a bundle after `add` has planted something in it. `-P` stops tar from removing a
    // leading slash or `..` from entry names, which would make the archive harmless. The result is
    // held in memory and does not need the temporary folder afterwards.
    auto hostile = [this](const std::function<void(const fs::path&)>& add) {
        cvtest::TempDir t;
        auto app = cvtest::make_bundle(t.path, "evil");
        add(app);
        return cvtest::tar_gz(t.path, {"Clipvane.app"}, "-P");
    };
    auto traversal = hostile([](const fs::path& app) { cvtest::write_file(app / "Contents/x", "x"); });
    // The files are those of the ordinary new bundle; tar renames `Info.plist` while packing,
    // because an entry name with `..` in the middle cannot come from a real file tree.
    traversal = cvtest::tar_gz(src.parent_path(), {"Clipvane.app"},
                               "-P --transform 's,^Clipvane.app/Contents/Info.plist$,Clipvane.app/../../escaped,'");
    // The target is relative to `Contents`: one step up is the bundle, two are the folder it was
    // extracted into, and the other two lead outside.
    auto link_out =
        hostile([](const fs::path& app) { fs::create_symlink("../../../../escaped", app / "Contents/lnk"); });
    auto abs_link = hostile([](const fs::path& app) { fs::create_symlink("/etc", app / "Contents/etc"); });

    struct Case {
        std::string what;
        // What is announced and what is served are set separately, so a case can make the
        // description, the signature and the bytes disagree.
        json description;
        std::vector<std::uint8_t> served;
        std::string error;  // empty: the check offers nothing
        bool unwritable = false;
    };
    // The three archives with bad entries carry valid signatures for the announced version. They
    // pass verification, so their refusal has to come from the checks on the archive's entries.
    const std::vector<Case> cases = {
        {"changed archive bytes", release("1.0.2802", sign(archive, "1.0.2802")), changed,
         "The signature verification failed"},
        {"signature from another key", release("1.0.2802", stranger.sign(archive, false, "version:1.0.2802")), archive,
         "The signature was created with a different key than the one provided"},
        {"signature for another version", release("1.0.2803", sign(archive, "1.0.2802")), archive,
         "The update was signed for version 1.0.2802 but the update endpoint announced version 1.0.2803. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"no version in the signature", release("1.0.2802", signer.sign(archive, false, "timestamp:1714557600")),
         archive,
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"older release", release("1.0.2800", sign(archive, "1.0.2800")), archive, ""},
        {"equal release", release("1.0.2801", sign(archive, "1.0.2801")), archive, ""},
        {"archive not found", release("1.0.2802", sign(archive, "1.0.2802"), "/dl/gone"), archive,
         "`Download request failed with status: 404 Not Found`"},
        {"traversal entry", release("1.0.2802", sign(traversal, "1.0.2802")), traversal,
         "The update archive entry `Clipvane.app/../../escaped` was refused: its path has a `..` component"},
        {"link out", release("1.0.2802", sign(link_out, "1.0.2802")), link_out,
         "The update archive entry `Clipvane.app/Contents/lnk` was refused: its link target leaves the extraction "
         "folder"},
        {"absolute link", release("1.0.2802", sign(abs_link, "1.0.2802")), abs_link,
         "The update archive entry `Clipvane.app/Contents/etc` was refused: its link target is an absolute path"},
        {"bundle folder cannot be written", release("1.0.2802", sign(archive, "1.0.2802")), archive,
         "Failed to move the new app into place", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(c.description, c.served);
        std::optional<cvtest::Unwritable> guard;
        if (c.unwritable) {
            guard.emplace(work / "Applications");
            // If the guard reports that it had no effect, the installation could succeed, so the
            // case is skipped.
            if (!guard->ok) continue;
        }
        auto u = updater({url("/stable/latest.json")});
        auto found = u.check();
        ASSERT_TRUE(found) << found.error();
        std::string error;
        // When no update is offered, `error` stays empty, which is what the older and equal
        // releases expect.
        if (*found) {
            auto bytes = (*found)->download({}, {});
            if (!bytes) error = bytes.error();
            else if (auto r = (*found)->install(*bytes); !r) error = r.error();
        }
        EXPECT_EQ(error, c.error);
        // Drops the guard before the bundle is inspected and before the next case starts.
        guard.reset();
        expect_installed_unchanged();
        // `symlink_status` looks at the path itself, so even a link with a missing target would
        // count as something that escaped.
        EXPECT_FALSE(fs::exists(fs::symlink_status(work / "escaped")));
    }
}

// Declared lengths above the caps are refused before any byte is kept, and
// bodies that go on past them are cut off there.
TEST_F(UpdateServer, CapsTheDescriptionAndTheArchive) {
    // 1048576 bytes, the number in the expected message. It is set through the builder, so the
    // endless archive is cut off after 1 MiB.
    constexpr std::uint64_t archive_cap = 1 << 20;
    std::atomic<bool>& stopping = server->stopping;
    // Makes a handler that declares any length while each call supplies only 7 bytes. The refusal
    // can thus be tied to the declared length, without a body of that size.
    auto lying = [](std::uint64_t declared) -> Handler {
        return [declared](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                static_cast<std::size_t>(declared), "application/octet-stream",
                [](std::size_t, std::size_t, httplib::DataSink& sink) { return sink.write("{\"x\":1}", 7); });
        };
    };
    // Declares no length, so only counting while reading can stop it. With blocks of 65536 bytes
    // the archive cap is reached after 16 blocks and the description cap after 64.
    Handler endless = [&stopping](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&stopping](std::size_t, httplib::DataSink& sink) {
            static const std::string block(65536, ' ');
            return !stopping && sink.write(block.data(), block.size());
        });
    };
    struct Case {
        std::string what;
        bool description;  // else the archive
        Handler handler;
        std::string error;
    };
    const std::string d = "The release description at " + url("/big") + " is larger than 4194304 bytes";
    const std::string a = "The update archive at " + url("/big") + " is larger than 1048576 bytes";
    // One byte over the cap is the smallest length that must be refused; 2^64-1 would expose
    // arithmetic that wraps around when something is added to it.
    const std::vector<Case> cases = {
        {"description declaring 2^64-1 bytes", true, lying(UINT64_MAX), d},
        {"description declaring one byte too many", true, lying(max_description_bytes + 1), d},
        {"endless description", true, endless, d},
        {"archive declaring 2^64-1 bytes", false, lying(UINT64_MAX), a},
        {"archive declaring one byte too many", false, lying(archive_cap + 1), a},
        {"endless archive", false, endless, a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->route("/big", c.handler);
        std::string got;
        // Adds up the bytes reported as progress; it stays 0 in the description cases.
        std::uint64_t kept = 0;
        if (c.description) {
            auto r = updater({url("/big")}).check();
            got = r ? "no error" : r.error();
        } else {
            // The description itself is normal and points to `/big`, so the check succeeds and
            // only the download meets the handler under test.
            publish(release("1.0.2802", sign(archive, "1.0.2802"), "/big"), archive);
            auto u = builder({url("/stable/latest.json")}).max_archive_bytes(archive_cap).build();
            ASSERT_TRUE(u);
            auto found = u->check();
            ASSERT_TRUE(found && *found);
            auto r = (*found)->download([&](std::size_t n, std::optional<std::uint64_t>) { kept += n; }, {});
            got = r ? "no error" : r.error();
        }
        EXPECT_EQ(got, c.error);
        // An upper bound, not an exact count: an endless body may deliver pieces up to the cap
        // before it is cut off, but nothing beyond it.
        EXPECT_LE(kept, archive_cap);
    }
}

TEST_F(UpdateServer, ArchiveMayComeFromAnotherHostOverPlainHttp) {
    // The signature protects the archive; its URL's scheme is the server's choice.
    auto plain = Server::start<httplib::Server>();
    plain->route("/app.tar.gz", reply(200, as_text(archive), "application/octet-stream"));
    json d = release("1.0.2802", sign(archive, "1.0.2802"));
    // Scheme, host name and port all differ from those of the endpoint, which itself stays on
    // HTTPS. The signature still covers the same bytes, so the download is accepted.
    d["platforms"]["darwin-aarch64-app"]["url"] = "http://localhost:" + std::to_string(plain->port) + "/app.tar.gz";
    server->route("/stable/latest.json", reply(200, d.dump()));
    auto found = updater({url("/stable/latest.json")}).check();
    ASSERT_TRUE(found && *found);
    auto bytes = (*found)->download({}, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, archive);
}

}  // namespace
