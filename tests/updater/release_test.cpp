/*
 * Checks the steps from the updater settings to a chosen download: reading the configuration,
 * building the updater, filling in the endpoint address, parsing the release description and
 * picking the entry for a platform. Some steps rely on each other's form: Config::from_json stores
 * template braces percent-encoded, and prepare_endpoint fills them in that form. The order of
 * Target::keys matters in the same way, because choose_platform takes the first key that has an
 * entry. Many tests are tables of input and expected text, and several build their input by
 * patching one valid base description.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "install.hpp"
#include "release.hpp"
#include "updater.hpp"

namespace {

using nlohmann::json;
using namespace platform::updater;
using namespace platform::updater::detail;

// A valid description without `platforms`, so its own url and signature are the ones used. Rows
// built on it fail because of their patch alone.
const char* base = R"({"version":"1.2.3","url":"https://dl.example/a.tar.gz","signature":"c2ln"})";

// A merge patch adds or replaces the named members, merges nested objects and removes a member
// whose patch value is null. The base is parsed anew on each call, so patches do not add up.
json with(const char* patch_json) {
    json v = json::parse(base);
    v.merge_patch(json::parse(patch_json));
    return v;
}

TEST(ReleaseDescription, ReadsTheFields) {
    // The top-level url and signature are present but must be ignored because `platforms` exists,
    // and the unknown members `extra` and `x` must do no harm. The date has a leap second with a
    // fraction, and one archive address uses plain http, which is accepted here though not for
    // endpoints.
    auto d = read_description(json::parse(R"({
        "version": "v1.2.3-beta.1+7", "notes": "Fixes", "pub_date": "2024-02-29T23:59:60.25+01:00",
        "url": "https://ignored.example/x", "signature": "ignored", "extra": [1, 2],
        "platforms": {"darwin-aarch64": {"url": "https://dl.example/mac.tar.gz", "signature": "c2ln", "x": 1},
                      "linux-x86_64-app": {"url": "http://mirror.example/l.tar.gz", "signature": "bGlu"}}})"));
    ASSERT_TRUE(d) << d.error();
    // The leading v is gone from the stored text, while the pre-release and build parts stay.
    EXPECT_EQ(d->version_text, "1.2.3-beta.1+7");
    EXPECT_EQ(d->version.pre, "beta.1");
    EXPECT_EQ(d->notes, "Fixes");
    EXPECT_EQ(d->pub_date, "2024-02-29T23:59:60.25+01:00");
    ASSERT_TRUE(d->platforms);
    EXPECT_EQ(d->platforms->size(), 2u);
    // A description fills either platforms or single, and choose_platform depends on that to know
    // where to look.
    EXPECT_FALSE(d->single);

    // "name" stands for "version"; any number of leading v is dropped.
    auto n = read_description(json::parse(R"({"name":"vv1.2.3","url":"https://d/a","signature":"s"})"));
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->version_text, "1.2.3");
    EXPECT_FALSE(n->notes);
    EXPECT_FALSE(n->pub_date);
    ASSERT_TRUE(n->single);
    EXPECT_EQ(n->single->url, "https://d/a");
}

TEST(ReleaseDescription, RefusesWithTheUserFacingTexts) {
    struct Case {
        json value;
        std::string error;
    };
    // A patch with `name` collides with the `version` of the base, as both fill the same field. A
    // capital V is not dropped as a lower-case v is, so it reaches the version parser and fails
    // there. The year 2024 has a 29 February but no 30th, which makes the day the faulty part.
    // Type errors name the kind of value found and, for a member, the field it was found in.
    const std::vector<Case> cases = {
        {json::parse(R"({"url":"https://d/a","signature":"s"})"), "missing field `version`"},
        {with(R"({"name":"1.2.4"})"), "duplicate field `version`"},
        {with(R"({"version":5})"), "invalid type: integer `5`, expected a string at `version`"},
        {with(R"({"version":"1.2"})"), "unexpected end of input while parsing patch version number"},
        {with(R"({"version":"V1.2.3"})"), "unexpected character 'V' while parsing major version number"},
        {with(R"({"notes":true})"), "invalid type: boolean `true`, expected a string at `notes`"},
        {with(R"({"pub_date":"2024-02-30T00:00:00Z"})"),
         "invalid value for `pub_date`: the 'day' component is out of range"},
        {with(R"({"pub_date":"yesterday"})"), "invalid value for `pub_date`: the 'year' component could not be parsed"},
        {with(R"({"platforms":[]})"), "invalid type: sequence, expected a map at `platforms`"},
        {with(R"({"platforms":{"darwin-aarch64":{"signature":"s"}}})"), "missing field `url`"},
        {with(R"({"platforms":{"darwin-aarch64":{"url":"https://d/a"}}})"), "missing field `signature`"},
        {json::parse(R"({"version":"1.2.3","signature":"s"})"), "the `url` field was not set on the updater response"},
        {json::parse(R"({"version":"1.2.3","url":"https://d/a"})"),
         "the `signature` field was not set on the updater response"},
        {json::parse(R"([1])"), "invalid type: sequence, expected a release description object"},
        {json::parse(R"("1.2.3")"), "invalid type: string \"1.2.3\", expected a release description object"},
    };
    for (const auto& c : cases) {
        auto d = read_description(c.value);
        // Stops the test if a bad description was accepted, since error() below needs a failed
        // result.
        ASSERT_FALSE(d) << c.value.dump();
        EXPECT_EQ(d.error(), c.error) << c.value.dump();
    }
    // Types of every member come before the date, the date before the entries.
    auto order = read_description(json::parse(R"({"version":"1.2.3","pub_date":"x","notes":1})"));
    EXPECT_EQ(order.error(), "invalid type: integer `1`, expected a string at `notes`");
    // Here url and signature are missing too, and the date error still comes first.
    auto order2 = read_description(json::parse(R"({"version":"1.2.3","pub_date":"x"})"));
    EXPECT_EQ(order2.error(), "invalid value for `pub_date`: the 'year' component could not be parsed");
    // A relative archive URL is no URL for the download.
    auto rel = read_description(with(R"({"url":"/a.tar.gz"})"));
    ASSERT_FALSE(rel);
    // Just the start is compared, because the rest of the message carries further detail about the
    // failure.
    EXPECT_TRUE(rel.error().starts_with("invalid URL `/a.tar.gz`")) << rel.error();
}

TEST(ReleaseDescription, ChecksTheFormOfRfc3339Dates) {
    // Lower-case t and z, a fraction of a second, a negative offset and second 60 are all allowed
    // forms.
    for (const char* ok :
         {"2020-01-01T00:00:00Z", "2024-02-29T12:30:00z", "1999-12-31t23:59:59.123456-08:00", "2016-12-31T23:59:60Z"})
        EXPECT_TRUE(check_rfc3339(ok)) << ok;
    struct Case {
        const char* text;
        const char* error;
    };
    // Each text breaks one part, and the error names that part. The year 2023 has no 29 February,
    // hour 24 is past the last hour 23, and a point must be followed by at least one digit. In
    // `+0100` the offset hour 01 is read, but the colon before the minutes is missing, so the
    // offset minute is blamed.
    const std::vector<Case> bad = {
        {"2023-02-29T00:00:00Z", "the 'day' component is out of range"},
        {"2023-13-01T00:00:00Z", "the 'month' component is out of range"},
        {"2023-01-01 00:00:00Z", "the 'separator' component could not be parsed"},
        {"2023-01-01T24:00:00Z", "the 'hour' component is out of range"},
        {"2023-01-01T00:00:00", "the 'offset hour' component could not be parsed"},
        {"2023-01-01T00:00:00.Z", "the 'subsecond' component could not be parsed"},
        {"2023-01-01T00:00:00+0100", "the 'offset minute' component could not be parsed"},
        {"2023-01-01T00:00:00Zjunk", "unexpected trailing characters"},
    };
    for (const auto& c : bad) {
        auto r = check_rfc3339(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(ReleaseDescription, ChoosesThePlatformEntryInKeyOrder) {
    // The more specific key comes first, the same order that Target::keys gives.
    const std::vector<std::string> mac = {"darwin-aarch64-app", "darwin-aarch64"};
    // The plain key stands first in the JSON and also sorts first, so getting the app entry proves
    // that the search follows the key list and not the order of the object.
    auto both = read_description(with(R"({"platforms":{"darwin-aarch64":{"url":"https://d/plain","signature":"1"},
                                                       "darwin-aarch64-app":{"url":"https://d/app","signature":"2"}}})"));
    ASSERT_TRUE(both);
    EXPECT_EQ(choose_platform(*both, mac)->url, "https://d/app");

    // With no entry for the first key, the search falls back to the second.
    auto plain =
        read_description(with(R"({"platforms":{"darwin-aarch64":{"url":"https://d/plain","signature":"1"}}})"));
    EXPECT_EQ(choose_platform(*plain, mac)->signature, "1");

    // An empty "platforms" object hides the top-level url and signature.
    auto empty = read_description(with(R"({"platforms":{}})"));
    ASSERT_TRUE(empty);
    // The url and signature of the base are still in this input, so falling back to them would
    // make the call succeed. The error lists the keys in the order in which they were tried.
    auto none = choose_platform(*empty, mac);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found in the "
              "response `platforms` object");

    // Without a `platforms` member the keys play no part and the top-level entry is returned.
    auto top = read_description(json::parse(base));
    EXPECT_EQ(choose_platform(*top, mac)->url, "https://dl.example/a.tar.gz");
}

TEST(Endpoint, FillsTemplatesInOrder) {
    // The three values are the operating system, the architecture and the bundle kind, in that
    // order.
    Target t{"darwin", "aarch64", "app"};
    auto v = semver::Version::parse("1.0.2801-rc.1+build.5");
    // `%7B%7B` and `%7D%7D` are the encoded double braces. `target` occurs twice and both places
    // are filled, one in the path and one in the query. The plus sign of the build part becomes
    // `%2B`, while points and hyphens stay as they are.
    auto r = prepare_endpoint(
        "https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D?k=%7B%7Bbundle_type%7D%7D"
        "&again=%7B%7Btarget%7D%7D",
        *v, t);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "https://u.example/darwin/aarch64/1.0.2801-rc.1%2Bbuild.5?k=app&again=darwin");
    // An address without templates must come back unchanged.
    EXPECT_EQ(*prepare_endpoint("https://u.example/stable/latest.json", *v, t), "https://u.example/stable/latest.json");

    // A value that breaks the URL ends with the parser's text.
    auto broken = prepare_endpoint("https://u.example/{{target}}", *v, Target{"a b", "x", "y"});
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("invalid URL `https://u.example/a b`")) << broken.error();
}

TEST(Settings, ReadsTheUpdaterEntryAndRefusesInsecureEndpoints) {
    auto c = Config::from_json(json::parse(R"({"endpoints":["https://u.example/stable/latest.json",
        "HTTPS://u.example/{{target}}/{{arch}}"], "pubkey":"a2V5", "requireSignedVersion":true})"));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->endpoints.size(), 2u);
    // The braces are stored encoded, the form that prepare_endpoint is given in the test above,
    // while the scheme keeps its capital letters and still counts as https.
    EXPECT_EQ(c->endpoints[1], "HTTPS://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D");
    EXPECT_EQ(c->pubkey, "a2V5");
    EXPECT_TRUE(c->require_signed_version);

    const std::string insecure = "The configured updater endpoint must use a secure protocol like `https`.";
    // `httpss` shows that the whole scheme is compared: a test for the prefix `https` would let it
    // through.
    for (const char* e : {"http://u.example/latest.json", "ftp://u.example/x", "httpss://u.example/x"}) {
        // The inner braces around e make a JSON array of one string. Without them the value would
        // be a plain string and fail for its type, as the next check does.
        auto r = Config::from_json(json{{"endpoints", {e}}, {"pubkey", "k"}});
        ASSERT_FALSE(r) << e;
        EXPECT_EQ(r.error(), insecure) << e;
    }
    auto typed = Config::from_json(json{{"endpoints", "https://u.example/x"}});
    EXPECT_EQ(typed.error(), "invalid type: string \"https://u.example/x\", expected a sequence at `endpoints`");
    auto flag = Config::from_json(json{{"requireSignedVersion", "yes"}});
    EXPECT_EQ(flag.error(), "invalid type: string \"yes\", expected a boolean at `requireSignedVersion`");
    // No setting is required at this point. Missing endpoints are reported later, by build().
    EXPECT_TRUE(Config::from_json(json::object()));
}

TEST(Builder, FailsInOrderWithItsTexts) {
    auto v = *semver::Version::parse("1.0.0");
    Config none;
    // Counts how often the builder asks for the executable path.
    int asked = 0;
    // Makes a path source that returns a fixed result. The result is copied into the inner
    // function, because the parameter ends with this call, while the counter is held by reference
    // so that the test sees each call.
    auto exe = [&asked](std::expected<std::filesystem::path, std::string> r) {
        return [r, &asked] {
            ++asked;
            return r;
        };
    };
    // No endpoints wins over everything, and the executable is not asked.
    auto r1 = UpdaterBuilder(none, v).executable_path(exe(std::unexpected(std::string("No such file")))).build();
    EXPECT_EQ(r1.error(), "Updater does not have any endpoints set.");
    EXPECT_EQ(asked, 0);

    Config one;
    one.endpoints = {"https://u.example/latest.json"};
    // With an endpoint set, the builder goes on to the executable, and the error of the path
    // source comes through unchanged.
    auto r2 = UpdaterBuilder(one, v).executable_path(exe(std::unexpected(std::string("No such file")))).build();
    EXPECT_EQ(r2.error(), "No such file");
    // A bare file name has no parent directory, so no place to unpack the update can be derived
    // from it.
    auto r3 = UpdaterBuilder(one, v).executable_path(exe(std::filesystem::path("murk"))).build();
    EXPECT_EQ(r3.error(), "Failed to determine updater package extract path.");
    auto ok = UpdaterBuilder(one, v).executable_path(exe(std::filesystem::path("/opt/clipvane/murk"))).build();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->bundle_path(), "/opt/clipvane");
    // By default the running process's own path decides.
    auto own = UpdaterBuilder(one, v).build();
    ASSERT_TRUE(own) << own.error();
    // The path depends on where the test program runs, so no exact value can be expected.
    EXPECT_FALSE(own->bundle_path().empty());
}

TEST(Builder, BundlePathRule) {
    struct Case {
        const char* exe;
        const char* bundle;
    };
    // The results fit one rule. If the directory of the executable contains the neighbouring parts
    // `Contents/MacOS`, the bundle lies two levels above that directory; otherwise it is the
    // directory itself. For `/x/Contents/MacOS/sub/app` the directory is `/x/Contents/MacOS/sub`,
    // and two levels up gives `/x/Contents`. `MyContents` does not match, because whole path parts
    // are compared.
    const std::vector<Case> cases = {
        {"/Applications/Clipvane.app/Contents/MacOS/murk-engine-app", "/Applications/Clipvane.app"},
        {"/opt/clipvane/murk-engine-app", "/opt/clipvane"},
        {"/x/Contents/MacOS/sub/app", "/x/Contents"},
        {"/x/MyContents/MacOS/app", "/x/MyContents/MacOS"},
        {"/murk", "/"},
    };
    for (const auto& c : cases) {
        auto r = bundle_path_for(c.exe);
        ASSERT_TRUE(r) << c.exe;
        EXPECT_EQ(*r, c.bundle) << c.exe;
    }
}

TEST(Http, ReadsContentLengthAndNamesStatuses) {
    // Zero is a valid length and must stay distinct from a header that could not be read.
    EXPECT_EQ(parse_content_length("0"), 0u);
    EXPECT_EQ(parse_content_length("104857600"), 104857600u);
    // This is the largest 64-bit value. One more, 18446744073709551616, is in the refused list
    // below and must not wrap round to 0.
    EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
    // Digits alone are accepted, so a sign, a space, a hex prefix or trailing letters make the
    // whole value unreadable and no leading number is salvaged.
    for (const char* bad : {"", "-1", "12a", "1 2", "0x10", "18446744073709551616", "+5"})
        EXPECT_FALSE(parse_content_length(bad)) << bad;

    // For a known status the standard name replaces whatever the server sent, here `Nope`. The
    // server's own words are used when the code has no standard name, as with 599.
    EXPECT_EQ(status_text(404, "Nope"), "404 Not Found");
    EXPECT_EQ(status_text(500, ""), "500 Internal Server Error");
    EXPECT_EQ(status_text(599, "Custom Thing"), "599 Custom Thing");
    EXPECT_EQ(status_text(599, ""), "599");
}

TEST(Target, KeysComeFromOnePlace) {
    // choose_platform takes the first key that matches, so swapping these two would prefer the
    // general entry over the one made for this bundle kind.
    EXPECT_EQ((Target{"darwin", "aarch64", "app"}.keys()),
              (std::vector<std::string>{"darwin-aarch64-app", "darwin-aarch64"}));
    // Describes the machine the test was built for. The expected `linux` ties this test to Linux
    // builds, while the architecture may vary and just has to be set.
    Target host = Target::host();
    EXPECT_EQ(host.os, "linux");
    EXPECT_EQ(host.bundle_kind, "app");
    EXPECT_FALSE(host.arch.empty());
}

}  // namespace
