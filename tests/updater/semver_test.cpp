/*
 * Pins the version parser, the ordering and the prefix stripping to tables of inputs with exact
 * expected results. Parsing gives either a version or an error text, and both sides are checked,
 * so rewording a message or relaxing a rule shows up here. Comparison is tested on two levels: the
 * operators give a full order that includes build metadata, while `precedence` leaves it out. The
 * tests share no state and need no particular order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "semver.hpp"

namespace {

using semver::Version;

TEST(Semver, ParsesStrictVersions) {
    auto v = Version::parse("1.0.2801");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 0u);
    EXPECT_EQ(v->patch, 2801u);
    EXPECT_EQ(v->pre, "");
    EXPECT_EQ(v->build, "");

    // Only the first hyphen starts the pre-release part; the one in `1-x` belongs to an
    // identifier. `007` keeps its zeros because build metadata is text, and `to_string` has to
    // give back the same characters.
    auto full = Version::parse("2.10.3-beta.1-x.0+build.007.sha-1");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pre, "beta.1-x.0");
    EXPECT_EQ(full->build, "build.007.sha-1");
    EXPECT_EQ(full->to_string(), "2.10.3-beta.1-x.0+build.007.sha-1");

    // 2^64-1 is the largest number that fits. One more is the last refused case in the next test.
    auto max = Version::parse("18446744073709551615.0.0");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->major, UINT64_MAX);
}

TEST(Semver, RefusesWhatIsNotStrict) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Messages are compared whole and name the part being read, so "1.2" and "1.2." both report
    // the patch number as missing.
    const std::vector<Case> cases = {
        {"", "empty string, expected a semver version"},
        {"1", "unexpected end of input while parsing minor version number"},
        {"1.2", "unexpected end of input while parsing patch version number"},
        {"1.2.", "unexpected end of input while parsing patch version number"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {" 1.2.3", "unexpected character ' ' while parsing major version number"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.02.3", "invalid leading zero in minor version number"},
        {"1.2.03", "invalid leading zero in patch version number"},
        {"1,2.3", "unexpected character ',' after major version number"},
        {"1.2.3.4", "unexpected character '.' after patch version number"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-a_b", "unexpected character '_' while parsing pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3+a+b", "unexpected character '+' while parsing build metadata"},
        {"1.2.3-\x01", "unexpected character '\\x01' while parsing pre-release identifier"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
    };
    for (const auto& c : cases) {
        auto v = Version::parse(c.text);
        // Stops at the first text that is wrongly accepted, since there is no error to read from a
        // successful parse.
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error(), c.error) << c.text;
    }
    // Leading zeros are fine in build metadata and in alphanumeric identifiers.
    EXPECT_TRUE(Version::parse("1.2.3-0a+001"));
}

// Each row is strictly ascending: the full order, precedence then build.
TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
    // Numeric identifiers compare as numbers, so `beta.2` comes before `beta.11`, and they sort
    // below words. In build metadata equal numbers are separated by their leading zeros: `+1`,
    // then `+01`, then `+2`.
    const std::vector<const char*> ascending = {
        "0.9.99",        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+01",   "1.0.0+2",
        "1.0.0+10",      "1.0.0+10.1",  "1.0.0+a",       "1.0.0+a.b",        "1.0.0+b",    "1.0.1",
        "1.0.2801",      "1.1.0",       "2.0.0",         "10.0.0",
    };
    // Comparing neighbours is enough for a transitive order: 22 versions give 21 pairs.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = Version::parse(ascending[i]), b = Version::parse(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(*b, *a);
        EXPECT_NE(*a, *b);
    }
    // Build metadata does not change precedence.
    auto x = Version::parse("1.0.0+a"), y = Version::parse("1.0.0+b");
    EXPECT_EQ(x->precedence(*y), std::strong_ordering::equal);
    EXPECT_EQ(*Version::parse("1.2.3-beta.1+x"), *Version::parse("1.2.3-beta.1+x"));
}

TEST(Semver, StripsAnyNumberOfLeadingV) {
    EXPECT_EQ(semver::strip_leading_v("1.2.3"), "1.2.3");
    EXPECT_EQ(semver::strip_leading_v("v1.2.3"), "1.2.3");
    EXPECT_EQ(semver::strip_leading_v("vvv1.2.3"), "1.2.3");
    // Only a lowercase `v` at the front goes; a capital one or one further in stays.
    EXPECT_EQ(semver::strip_leading_v("V1.2.3"), "V1.2.3");
    EXPECT_EQ(semver::strip_leading_v("1.2.3-v"), "1.2.3-v");
}

}  // namespace
