// scripts/release on a throwaway key: the updater's own check, download,
// verification and installation accept what it makes, served by a local
// HTTPS server; and the releases it must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "https_server.hpp"
#include "minisign.hpp"
#include "release.hpp"
#include "scripts.hpp"
#include "support.hpp"
#include "updater.hpp"

namespace {

using namespace platform::updater;
using nlohmann::json;
namespace fs = std::filesystem;
using cvtest::q;

constexpr const char* release_version = CV_RELEASE_VERSION;

// Each test gets a fresh folder holding notes, an engine and a build folder. The output folder is
// only named here, not created, so the refusal test has to accept a missing one as well as an
// empty one. release() passes these paths to the script, leaving a test to vary version, key pair
// and base URL.
class Release : public ::testing::Test {
protected:
    cvtest::TempDir work;
    fs::path notes, engine, build, out;

    void SetUp() override {
        notes = work / "notes.md";
        // Line feeds, quotes, a tab, a backslash and a non-ASCII letter all have to survive JSON
        // escaping; the success test compares the parsed notes with this file byte for byte.
        cvtest::write_file(notes, "Faster imports.\n\"Quoted\" and\ttabbed \\ text, ünïcode.\n");
        fs::create_directories(work / "engine");
        engine = cvtest::fake_engine(work / "engine");
        build = cvtest::prebuilt_build(work / "build", CV_RELEASE_SHELL);
        out = work / "out";
    }

    cvtest::ScriptRun release(const std::string& version, const fs::path& key, const fs::path& pub,
                              const std::string& url = "https://127.0.0.1/dl/") {
        return cvtest::run_script("release", {version, "--key", key.string(), "--notes", notes.string(), "--url", url,
                                              "--out", out.string(), "--pubkey", pub.string(), "--engine",
                                              engine.string(), "--build-dir", build.string(), "--prebuilt"});
    }
};

TEST_F(Release, TheUpdaterAcceptsTheReleaseAndItsBundleRuns) {
    cvtest::TestPki pki;
    // The server has to run before the release is made, because its port goes into the base URL
    // that the script writes into latest.json. The routes come later, once the archive's name is
    // known.
    auto server = cvtest::Server::start<httplib::SSLServer>(pki.server_pem.c_str(), pki.server_key.c_str());
    // Both spellings are set because HTTP clients differ in which one they read; a proxy
    // configured in the environment could otherwise receive the requests meant for the local
    // server.
    cvtest::EnvVar no_proxy("no_proxy", "127.0.0.1"), no_proxy_upper("NO_PROXY", "127.0.0.1");
    fs::create_directories(work / "tmp");
    cvtest::EnvVar tmpdir("TMPDIR", (work / "tmp").c_str());
    const std::string base = "https://127.0.0.1:" + std::to_string(server->port) + "/dl/";
    const std::string app_json = cvtest::read_file(std::string(CV_SOURCE_DIR) + "/config/app.json");

    auto run = release(release_version, CV_RELEASE_KEY, CV_RELEASE_PUB, base);
    ASSERT_EQ(run.status, 0) << run.output;

    // The secret key stays where it is: not in the output, not in DIR.
    std::string secret_line = cvtest::read_file(CV_RELEASE_KEY);
    // Base64 characters from the key id on: the secret part of the key line.
    secret_line = secret_line.substr(secret_line.find('\n') + 1 + 72, 100);
    // The slice starts 72 base64 characters into the key line, which is 54 whole bytes, so it
    // begins on a byte boundary. The same slice is searched for in each output file below.
    EXPECT_EQ(run.output.find(secret_line), std::string::npos);
    EXPECT_EQ(cvtest::read_file(std::string(CV_SOURCE_DIR) + "/config/app.json"), app_json);

    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path().filename().string());
    // Directory iteration has no defined order. After sorting, the upper-case "C" puts the archive
    // before "latest.json", and a name sorts before the same name with ".minisig" added, so
    // indexes 0, 1 and 2 are archive, signature and description.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
    const std::string name = files[0];
    EXPECT_TRUE(name.starts_with(std::string("Clipvane_") + release_version + "_")) << name;
    EXPECT_TRUE(name.ends_with(".app.tar.gz")) << name;
    EXPECT_EQ(files[1], name + ".minisig");
    EXPECT_EQ(files[2], "latest.json");
    for (const auto& f : files) EXPECT_EQ(cvtest::read_file(out / f).find(secret_line), std::string::npos) << f;

    // Every entry lies under the bundle's folder.
    ASSERT_EQ(cvtest::sh("tar -tzf " + q((out / name).string()) + " > " + q((work / "list").string())), 0);
    std::istringstream list(cvtest::read_file(work / "list"));
    std::set<std::string> entries;
    for (std::string line; std::getline(list, line);) {
        // The trailing slash matters: the folder's own entry "Clipvane.app/" passes, while
        // "./Clipvane.app/x" or "Clipvane.app.old/x" fails.
        EXPECT_TRUE(line.starts_with("Clipvane.app/")) << line;
        entries.insert(line);
    }
    EXPECT_TRUE(entries.contains("Clipvane.app/Contents/MacOS/murk-engine-app"));
    EXPECT_TRUE(entries.contains("Clipvane.app/Contents/MacOS/murk"));

    auto sig = detail::Signature::parse(cvtest::read_file(out / (name + ".minisig")));
    ASSERT_TRUE(sig) << sig.error();
    // The version is read from the trusted comment, which a minisign signature covers, and the
    // configuration below sets requireSignedVersion.
    EXPECT_EQ(detail::signed_version(sig->trusted_comment), release_version);

    json description = json::parse(cvtest::read_file(out / "latest.json"));
    EXPECT_EQ(description["version"], release_version);
    EXPECT_EQ(description["notes"], cvtest::read_file(notes));
    ASSERT_TRUE(description["pub_date"].is_string());
    EXPECT_TRUE(detail::check_rfc3339(description["pub_date"].get<std::string>()));
    // One archive serves each platform key the host answers to. The address is a plain
    // concatenation, so the base has to bring its own final slash.
    for (const auto& key : Target::host().keys()) EXPECT_EQ(description["platforms"][key]["url"], base + name) << key;

    // Served as the update server serves it, to a bundle installed as 1.0.2801.
    server->route("/stable/latest.json", cvtest::reply(200, description.dump()));
    std::string archive = cvtest::read_file(out / name);
    server->route("/dl/" + name, cvtest::reply(200, archive, "application/octet-stream"));
    fs::create_directories(work / "Applications");
    fs::path installed = cvtest::make_bundle(work / "Applications", "old");

    // The endpoint answers with the description, whose URL leads to the archive route. The public
    // key is given as base64 of the whole key file, not just of its key line.
    auto config =
        Config::from_json({{"endpoints", {"https://127.0.0.1:" + std::to_string(server->port) + "/stable/latest.json"}},
                           {"pubkey", cvtest::base64(cvtest::read_file(CV_RELEASE_PUB))},
                           {"requireSignedVersion", true}});
    ASSERT_TRUE(config) << config.error();
    // The executable path points into the old bundle, so that bundle, not the test binary's
    // folder, is the one install() replaces. The extra CA file lets the client accept the
    // certificate made for this test.
    auto updater = UpdaterBuilder(*config, *semver::Version::parse("1.0.2801"))
                       .executable_path([&] { return installed / "Contents/MacOS/murk-engine-app"; })
                       .extra_ca_file(pki.ca_pem)
                       .build();
    ASSERT_TRUE(updater) << updater.error();
    auto found = updater->check();
    ASSERT_TRUE(found) << found.error();
    // check() answers on two levels: the outer result holds an error, the inner one is empty when
    // nothing newer is offered. Both have to be asserted before the release is dereferenced.
    ASSERT_TRUE(*found) << "no newer release found";
    EXPECT_EQ((*found)->version(), release_version);
    auto bytes = (*found)->download([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), archive);
    auto done = (*found)->install(*bytes);
    ASSERT_TRUE(done) << done.error();

    // The installed bundle starts, as the release.
    ASSERT_EQ(cvtest::sh(q((installed / "Contents/MacOS/murk-engine-app").string()) + " --version > " +
                         q((work / "version").string())),
              0);
    EXPECT_EQ(cvtest::read_file(work / "version"), std::string("Clipvane ") + release_version + "\n");
    // The engine was packed from the fixture's file, so equal bytes here show that the
    // installation carried it over along with the shell.
    EXPECT_EQ(cvtest::read_file(installed / "Contents/MacOS/murk"), cvtest::read_file(engine));
}

TEST_F(Release, RefusesWhatInstalledShellsWouldNotAccept) {
    cvtest::Signer other;  // a key pair whose public key no shell carries
    const fs::path key = CV_RELEASE_KEY, pub = CV_RELEASE_PUB;
    const fs::path other_key = other.dir / "key.sec", other_pub = other.dir / "key.pub";
    struct Case {
        const char* name;
        std::string version;
        fs::path key, pub;
        std::string url;
        fs::path shell;
        std::string says;
    };
    const std::string url = "https://127.0.0.1/dl/";
    // The expected text pins down which check refuses, since several could object to one release.
    // A foreign secret key with the usual public key fails on the key id; the foreign pair
    // together matches itself, so the refusal has to come from the shell. "1.0.2801-rc.1" counts
    // as older because a pre-release sorts before its final version.
    const Case cases[] = {
        {"not semantic", "1.0", key, pub, url, CV_RELEASE_SHELL, "not a strict semantic version"},
        {"leading v", std::string("v") + release_version, key, pub, url, CV_RELEASE_SHELL,
         "not a strict semantic version"},
        {"leading zero", "1.00.2900", key, pub, url, CV_RELEASE_SHELL, "not a strict semantic version"},
        {"same as now", "1.0.2801", key, pub, url, CV_RELEASE_SHELL, "is not newer than 1.0.2801"},
        {"older", "1.0.2800", key, pub, url, CV_RELEASE_SHELL, "is not newer than 1.0.2801"},
        {"pre-release of now", "1.0.2801-rc.1", key, pub, url, CV_RELEASE_SHELL, "is not newer"},
        {"foreign secret key", release_version, other_key, pub, url, CV_RELEASE_SHELL, "is not the id"},
        {"shell of another version", release_version, key, pub, url, CV_PLAIN_SHELL, "is version 1.0.2801, not"},
        {"shell without the key", release_version, other_key, other_pub, url, CV_RELEASE_SHELL,
         "does not carry the public key"},
        {"base URL without slash", release_version, key, pub, "https://127.0.0.1/dl", CV_RELEASE_SHELL,
         "must end with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp has already filled this folder, and creating a symlink over an existing name
        // throws, so it is emptied before each case links its own shell. Removal deletes the
        // links, not the programs they point to.
        fs::remove_all(build);
        cvtest::prebuilt_build(build, c.shell);
        auto run = release(c.version, c.key, c.pub, c.url);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        // The output folder is shared by all cases, so files left by one refusal would also fail
        // the cases after it.
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << "a refused release left files";
    }
}

}  // namespace
