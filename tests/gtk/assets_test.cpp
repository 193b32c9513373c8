// The asset table and the lookup rules of the private scheme (no display needed).
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "embedded_assets.hpp"
#include "platform/assets.hpp"
#include "support.hpp"

namespace {

using platform::Asset;
using platform::AssetTable;
using platform::resolve_asset;

// Reads a file below CV_SOURCE_DIR in binary mode, so the bytes compare exactly. A file that
// cannot be opened gives an empty string, not an error, which is why the caller asserts that the
// result is not empty.
std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(CV_SOURCE_DIR) + "/" + rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Joins four bytes, highest first, as PNG stores its integers: 00 00 02 00 gives 2 << 8 = 512.
// Each byte goes through unsigned char because a plain char of 0x80 or more may be negative and
// would spread its sign over the upper bits. The caller makes sure that `at + 3` lies inside the
// string.
unsigned be32(const std::string& s, std::size_t at) {
    return (unsigned(static_cast<unsigned char>(s[at])) << 24) |
           (unsigned(static_cast<unsigned char>(s[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(s[at + 2])) << 8) | unsigned(static_cast<unsigned char>(s[at + 3]));
}

TEST(EmbeddedAssets, HoldTheSplashFolderCompressedAndDecompressOnRead) {
    AssetTable table = assets::embedded_assets();
    std::vector<std::string_view> keys = table.keys();
    // The comparison covers the order as well as the names, so adding a file to the embedded set
    // means changing this list too.
    ASSERT_EQ(keys, (std::vector<std::string_view>{"/icon.png", "/index.html"}));
    for (const auto& a : assets::embedded_asset_list()) {
        // The key brings its own slash: "splash" and "/index.html" make "splash/index.html".
        std::string original = read_source("splash" + std::string(a.key));
        ASSERT_FALSE(original.empty());
        // The build fills the pages' settings in.
        for (std::string setting = "@CV_SUPPORT_EMAIL@"; original.find(setting) != std::string::npos;)
            original.replace(original.find(setting), setting.size(), CV_SUPPORT_EMAIL);
        // Stored compressed: the stored bytes are not the file itself.
        EXPECT_NE(std::string(reinterpret_cast<const char*>(a.compressed.data()), a.compressed.size()), original);
        EXPECT_EQ(table.get(a.key), original) << a.key;
    }
    // The table itself has no last resort: a missing key reads as absent here, while
    // `resolve_asset` would go on to the splash page.
    EXPECT_EQ(table.get("/missing.html"), std::nullopt);
    EXPECT_FALSE(table.contains("index.html"));  // keys carry their "/"
    EXPECT_TRUE(table.global_csp_hashes().empty());
}

TEST(EmbeddedAssets, IconIsA512SquareRgbaPngWithoutInterlace) {
    auto png = assets::embedded_assets().get("/icon.png");
    ASSERT_TRUE(png);
    // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk: length 4, type 4, data 13,
    // checksum 4. The data starts at 16, with the width there, the height at 20 and the
    // single-byte fields from 24 to 28, so the reads below stay in range once this holds.
    ASSERT_GE(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(*png, 16), 512u);
    EXPECT_EQ(be32(*png, 20), 512u);
    EXPECT_EQ((*png)[24], 8);  // bit depth
    EXPECT_EQ((*png)[25], 6);  // RGBA
    EXPECT_EQ((*png)[28], 0);  // not interlaced
    EXPECT_EQ(assets::default_window_icon().size(), 4096u);
}

TEST(EmbeddedAssets, CorruptOrTruncatedStreamsReadAsAbsent) {
    auto good = gtktest::compressed("hello");
    // One byte too few and one too many are the smallest damage at the end of a stream. The intact
    // "/good" entry in the same table shows that bad neighbours do not spoil a readable one.
    std::vector<unsigned char> truncated(good.begin(), good.end() - 1);
    std::vector<unsigned char> trailing(good.begin(), good.end());
    trailing.push_back(0);
    static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
    AssetTable table({{"/good", good}, {"/truncated", truncated}, {"/trailing", trailing}, {"/garbage", garbage}});
    EXPECT_EQ(table.get("/good"), "hello");
    EXPECT_EQ(table.get("/truncated"), std::nullopt);
    EXPECT_EQ(table.get("/trailing"), std::nullopt);
    EXPECT_EQ(table.get("/garbage"), std::nullopt);
}

// One row of the lookup table: the path asked for and the table key that must answer it.
struct Lookup {
    std::string path;
    std::optional<std::string> key;  // nullopt: nothing served
};

class ResolveAsset : public ::testing::TestWithParam<Lookup> {};

// Each entry is there for a rule: "/about.html" and "/docs/index.html" are reached through an
// added ending, "/a b.txt" through percent-decoding, and "/broken" has a key but an empty stream,
// so finding a key is not enough to serve it.
AssetTable lookup_table() {
    return AssetTable({
        {"/index.html", gtktest::compressed("<!doctype html>splash")},
        {"/icon.png", gtktest::compressed("\x89PNG\r\n\x1a\nxx")},
        {"/about.html", gtktest::compressed("about")},
        {"/docs/index.html", gtktest::compressed("docs")},
        {"/a b.txt", gtktest::compressed("spaced")},
        {"/broken", std::span<const unsigned char>()},
    });
}

TEST_P(ResolveAsset, FollowsTheLookupOrderAndNeverLeavesTheTable) {
    auto table = lookup_table();
    auto r = resolve_asset(table, GetParam().path);
    if (!GetParam().key) {
        EXPECT_FALSE(r) << GetParam().path;
        // Leaves before the lines below read through `r` and the key, which are both empty in this
        // case.
        return;
    }
    ASSERT_TRUE(r) << GetParam().path;
    EXPECT_EQ(r->key, *GetParam().key) << GetParam().path;
    // Checks the bytes as well as the key, so a result that named the right entry but carried
    // another's content would fail.
    EXPECT_EQ(r->bytes, table.get(*GetParam().key));
}

// A single component of 1,048,576 letters, 1,048,586 characters with the rest. It must simply miss
// and end at the splash page, although the path finishes with a name the table has.
const std::string gigantic = "/" + std::string(1 << 20, 'a') + "/icon.png";

// For "/docs", neither "/docs" nor "/docs.html" is a key, so "/docs/index.html" answers. In
// "/docs/../icon.png" the ".." cancels "docs"; at the root there is nothing to cancel, and
// "/../icon.png" still finds the icon.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveAsset,
    ::testing::Values(Lookup{"", "/index.html"}, Lookup{"/", "/index.html"}, Lookup{"index.html", "/index.html"},
                      Lookup{"/index.html", "/index.html"}, Lookup{"/icon.png", "/icon.png"},
                      Lookup{"icon.png", "/icon.png"}, Lookup{"/icon.png/", "/icon.png"},  // one trailing "/" removed
                      Lookup{"/%69con.png", "/icon.png"},                                  // percent-decoded
                      Lookup{"/a%20b.txt", "/a b.txt"}, Lookup{"/about", "/about.html"},   // then with ".html"
                      Lookup{"/docs", "/docs/index.html"},                                 // then with "/index.html"
                      Lookup{"/docs/", "/docs/index.html"},
                      Lookup{"/./docs//index.html", "/docs/index.html"},  // normalised components
                      Lookup{"/missing", "/index.html"},                  // the splash page as last resort
                      Lookup{"/broken", "/index.html"},                   // unreadable entries are skipped
                      Lookup{"/../../etc/passwd", "/index.html"},         // never a file from disk
                      Lookup{"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
                      Lookup{"/..%2f..%2f..%2fetc%2fpasswd", "/index.html"}, Lookup{"/etc/passwd", "/index.html"},
                      Lookup{"//etc/passwd", "/index.html"},
                      Lookup{"/docs/../icon.png", "/icon.png"},  // ".." stays inside the table
                      Lookup{"/../icon.png", "/icon.png"},
                      Lookup{"/icon.png%00.txt", "/index.html"},  // NUL names nothing
                      Lookup{"/%zz", "/index.html"}, Lookup{"/%", "/index.html"}, Lookup{gigantic, "/index.html"}));

// Without "/index.html" there is no last resort, so a miss shows as a failure instead of being
// covered by the splash page.
TEST(ResolveAssetWithoutSplash, ServesNothingForUnknownPaths) {
    AssetTable table({{"/icon.png", gtktest::compressed("png")}});
    EXPECT_FALSE(resolve_asset(table, "/missing"));
    EXPECT_FALSE(resolve_asset(table, "/../etc/passwd"));
    EXPECT_FALSE(resolve_asset(AssetTable(), "/"));
    EXPECT_TRUE(resolve_asset(table, "/icon.png"));
}

TEST(MimeTypes, FollowNameThenContent) {
    struct Case {
        std::string key, bytes, mime;
    };
    // Rows with empty bytes can only be decided by the name, and the "/noext" rows only by the
    // content. The row of control bytes gives its length because a string built from the bare
    // literal would end at its leading zero.
    const Case cases[] = {
        {"/index.html", "", "text/html"},
        {"/INDEX.HTM", "", "text/html"},
        {"/icon.png", "", "image/png"},
        {"/app.js", "", "text/javascript"},
        {"/style.css", "", "text/css"},
        {"/data.json", "", "application/json"},
        {"/logo.svg", "", "image/svg+xml"},
        {"/font.woff2", "", "font/woff2"},
        {"/noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"/noext", "\xff\xd8\xff\xe0", "image/jpeg"},
        {"/noext", "GIF89a", "image/gif"},
        {"/noext", "  <!DOCTYPE html><p>", "text/html"},
        {"/noext", "<html>", "text/html"},
        {"/noext", "plain words\n", "text/plain"},
        {"/noext", std::string("\0\1\2\3", 4), "application/octet-stream"},
        {"/.png", "plain", "text/plain"},  // a bare extension is no name
    };
    for (const auto& c : cases) EXPECT_EQ(platform::mime_type_for(c.key, c.bytes), c.mime) << c.key << " " << c.bytes;
    auto r = resolve_asset(assets::embedded_assets(), "/icon.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mime_type, "image/png");
    // "/" has no extension of its own, so the type has to come from the page that was found, not
    // from the path asked for.
    EXPECT_EQ(resolve_asset(assets::embedded_assets(), "/")->mime_type, "text/html");
}

}  // namespace
