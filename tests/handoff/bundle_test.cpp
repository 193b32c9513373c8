// The Info dictionary of the tool's bundle and the container it selects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "bundle_info.hpp"
#include "support/tool_process.hpp"
#include "tool.hpp"

namespace handoff {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           body + "\n</dict>\n</plist>\n";
}

TEST(InfoPlist, ReadsTopLevelTextValuesOnly) {
    auto info = readPlistStrings(plist(R"(
  <!-- the tool's settings -->
  <key>CFBundleIdentifier</key>
  <string>com.orvento.clipvane.sync</string>
  <key>Escaped</key><string>a &amp; b &lt;c&gt; &#233;&#x1F600; <![CDATA[<raw>]]></string>
  <key>Empty</key><string/>
  <key>EmptyPair</key><string></string>
  <key>Number</key><integer>5</integer>
  <key>Flag</key><true/>
  <key>Nested</key><dict><key>Inner</key><string>x</string><key>Deeper</key><array><string>y</string></array></dict>
  <key>After</key><string>still read</string>)"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (InfoStrings{{"CFBundleIdentifier", "com.orvento.clipvane.sync"},
                                  {"Escaped", "a & b <c> \xC3\xA9\xF0\x9F\x98\x80 <raw>"},
                                  {"Empty", ""},
                                  {"EmptyPair", ""},
                                  {"After", "still read"}}));
}

TEST(InfoPlist, RefusesWhatItCannotRead) {
    const std::string bad[] = {
        "bplist00\x01\x02",
        "<plist><array><string>x</string></array></plist>",
        plist("<key>A</key><string>open"),
        plist("<key>A</key><string>&bogus;</string>"),
        plist(std::string("<key>A\0B</key><string>x</string>", 32)),
        "not xml at all",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(readPlistStrings(text)) << text;
}

TEST(InfoPlist, XmlOddities) {
    struct Case {
        std::string text;
        InfoStrings info;
    };
    const Case cases[] = {
        // Bytes that are no UTF-8 are repaired, in keys and in values.
        {plist("<key>K\xFF</key><string>a\xC3(b</string>"), {{"K\xEF\xBF\xBD", "a\xEF\xBF\xBD(b"}}},
        // A byte-order mark before the declaration.
        {"\xEF\xBB\xBF" + plist("<key>A</key><string>x</string>"), {{"A", "x"}}},
        // A key given twice keeps its last value; a last value that is no text leaves none.
        {plist("<key>A</key><string>one</string><key>A</key><string>two</string>"), {{"A", "two"}}},
        {plist("<key>A</key><string>one</string><key>A</key><integer>2</integer>"), {}},
        // A key without a value gives no value.
        {plist("<key>A</key>"), {}},
        // Deep nesting under one key does not hide the keys after it.
        {plist("<key>Deep</key>" + repeat("<array>", 50000) + repeat("</array>", 50000) +
               "<key>After</key><string>x</string>"),
         {{"After", "x"}}},
    };
    for (const Case& c : cases) {
        auto info = readPlistStrings(c.text);
        ASSERT_TRUE(info) << c.text.substr(0, 200) << ": " << info.error();
        EXPECT_EQ(*info, c.info) << c.text.substr(0, 200);
    }
}

TEST(InfoPlist, TooLargeIsRefused) {
    std::string big = plist("<key>A</key><string>" + std::string(kMaxInfoBytes, 'x') + "</string>");
    EXPECT_FALSE(readPlistStrings(big));
}

// A binary property list, written by hand so that tests can break it in any place. Objects are
// byte strings; references take `refSize` bytes, offsets two (four in a large list).
struct Binary {
    std::vector<std::string> objects;
    std::uint64_t top = 0;
    unsigned refSize = 1;

    // A marker with its length: in the low four bits, or from 15 on as a one-byte integer after it.
    static std::string marker(unsigned kind, std::size_t length) {
        if (length < 15) return std::string(1, static_cast<char>(kind << 4 | length));
        return std::string{static_cast<char>(kind << 4 | 0xF), '\x10', static_cast<char>(length)};
    }
    static std::string ascii(std::string_view s) { return marker(5, s.size()) + std::string(s); }
    static std::string utf16(std::u16string_view s) {
        std::string o = marker(6, s.size());
        for (char16_t c : s) {
            o += static_cast<char>(c >> 8);
            o += static_cast<char>(c & 0xFF);
        }
        return o;
    }
    std::string ref(std::uint64_t r) const {
        std::string o;
        for (unsigned i = refSize; i-- > 0;) o += static_cast<char>((r >> (8 * i)) & 0xFF);
        return o;
    }
    // An array of the given references; fewer than 15.
    std::string array(const std::vector<std::uint64_t>& refs) const {
        std::string o(1, static_cast<char>(0xA0 | refs.size()));
        for (auto r : refs) o += ref(r);
        return o;
    }
    // A dictionary of (key, value) reference pairs; fewer than 15.
    std::string dict(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) const {
        std::string o(1, static_cast<char>(0xD0 | pairs.size()));
        for (auto& p : pairs) o += ref(p.first);
        for (auto& p : pairs) o += ref(p.second);
        return o;
    }
    std::string bytes() const {
        std::string out = "bplist00";
        std::vector<std::size_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out += o;
        }
        const std::uint64_t table = out.size();
        const int offsetSize = table < 0x10000 ? 2 : 4;
        for (auto off : offsets) {
            for (int i = offsetSize; i-- > 0;) out += static_cast<char>((off >> (8 * i)) & 0xFF);
        }
        auto be64 = [&](std::uint64_t v) {
            for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        be64(objects.size());
        be64(top);
        be64(table);
        return out;
    }
};

// The Info dictionary of a typical tool: identifier, container, a number and a nested dictionary.
Binary typicalBinary() {
    Binary b;
    b.objects = {"",
                 Binary::ascii("CFBundleIdentifier"),
                 Binary::ascii("x.dev.y"),
                 Binary::ascii("ClipvaneSyncContainer"),
                 Binary::utf16(u"iCloud.\u00e9"),
                 Binary::ascii("N"),
                 std::string("\x10\x05", 2),
                 Binary::ascii("Sub"),
                 ""};
    b.objects[8] = b.dict({{1, 2}});
    b.objects[0] = b.dict({{1, 2}, {3, 4}, {5, 6}, {7, 8}});
    return b;
}

TEST(InfoPlist, ReadsBinaryLists) {
    auto info = readPlistStrings(typicalBinary().bytes());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (InfoStrings{{"CFBundleIdentifier", "x.dev.y"}, {"ClipvaneSyncContainer", "iCloud.\xC3\xA9"}}));

    Binary odd;
    odd.objects = {"",
                   Binary::ascii("K"),
                   std::string("\x53\xFF\xFE\x41", 4),
                   Binary::ascii("L"),
                   Binary::utf16(u"a\xD800z"),
                   Binary::ascii("Empty"),
                   Binary::ascii("")};
    odd.objects[0] = odd.dict({{1, 2}, {3, 4}, {5, 6}});
    info = readPlistStrings(odd.bytes());
    ASSERT_TRUE(info) << info.error();
    // Text is valid UTF-8 whatever the file held; an empty text is still a text.
    EXPECT_EQ(info->at("K"),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "A");
    EXPECT_TRUE(info->contains("L"));
    EXPECT_EQ(info->at("Empty"), "");
}

TEST(InfoPlist, RefusesBrokenBinaryLists) {
    const std::string good = typicalBinary().bytes();
    // Every cut of a good list is refused: the trailer is at the end.
    for (std::size_t cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(readPlistStrings(good.substr(0, cut))) << cut;

    auto with = [](auto change) {
        Binary b = typicalBinary();
        change(b);
        return b.bytes();
    };
    auto patched = [&](std::size_t fromEnd, std::string bytes) {
        std::string s = good;
        s.replace(s.size() - fromEnd, bytes.size(), bytes);
        return s;
    };
    const std::string allOnes(8, '\xFF');
    struct Case {
        const char* what;
        std::string data;
    };
    const Case cases[] = {
        {"dictionary count past the file", with([](Binary& b) { b.objects[8] = "\xDF\x13" + std::string(8, '\x7F'); })},
        {"string length past the file", with([](Binary& b) { b.objects[2] = "\x5F\x13" + std::string(8, '\x7F'); })},
        {"count with an odd integer width", with([](Binary& b) { b.objects[8] = "\xDF\x17\x01"; })},
        {"reference past the objects", with([](Binary& b) {
             b.objects[8] = b.dict({{1, 200}});
         })},
        {"dictionary that holds itself", with([](Binary& b) {
             b.objects[8] = b.dict({{1, 8}});
         })},
        {"root that holds itself", with([](Binary& b) {
             b.objects[0] = b.dict({{1, 0}});
         })},
        {"key with a NUL",
         with([](Binary& b) { b.objects[1] = Binary::ascii(std::string("CFBundle\0Identifier", 19)); })},
        {"UTF-16 key with a NUL", with([](Binary& b) { b.objects[1] = Binary::utf16(std::u16string(u"A\0B", 3)); })},
        {"nested key with a NUL", with([](Binary& b) {
             b.objects.push_back(Binary::ascii(std::string("S\0b", 3)));
             b.objects[8] = b.dict({{9, 2}});
         })},
        {"object count past the table", patched(24, allOnes)},
        {"top object past the objects", patched(16, allOnes)},
        {"table past the file", patched(8, allOnes)},
        {"offset size zero", patched(26, std::string(1, '\0'))},
        {"reference size nine", patched(25, std::string(1, '\x09'))},
    };
    for (const Case& c : cases) EXPECT_FALSE(readPlistStrings(c.data)) << c.what;

    // An offset that points into the table or the header.
    std::string intoHeader = good;
    intoHeader[good.size() - 32 - 2 * 9 + 1] = 3;
    EXPECT_FALSE(readPlistStrings(intoHeader));
}

// A chain of arrays `levels` deep under the key "Deep", and the key "After".
std::string nestedBinary(std::size_t levels, std::size_t width) {
    Binary b;
    b.refSize = 2;
    b.objects = {"", Binary::ascii("Deep"), Binary::ascii("After"), Binary::ascii("x")};
    const std::uint64_t first = b.objects.size();
    for (std::size_t i = 0; i < levels; ++i)
        b.objects.push_back(b.array(std::vector<std::uint64_t>(width, first + i + 1)));
    b.objects.push_back(Binary::ascii("leaf"));
    b.objects[0] = b.dict({{1, first}, {2, 3}});
    return b.bytes();
}

TEST(InfoPlist, BinaryListsAreBoundedInDepthAndSize) {
    // A real Info dictionary's nesting is read.
    auto info = readPlistStrings(nestedBinary(100, 1));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (InfoStrings{{"After", "x"}}));
    // Tens of thousands of levels would overflow the stack.
    EXPECT_FALSE(readPlistStrings(nestedBinary(60000, 1)));
    // Arrays that refer 14 times to the next: under 300 bytes stand for 14^12 objects.
    EXPECT_FALSE(readPlistStrings(nestedBinary(12, 14)));
    // Shared objects that stay small expanded are read.
    EXPECT_TRUE(readPlistStrings(nestedBinary(3, 14)));
}

TEST(ContainerChoice, InfoKeyThenBundleIdentifier) {
    struct Case {
        InfoStrings info;
        const char* container;
    };
    const Case cases[] = {
        {{}, "iCloud.com.orvento.clipvane"},
        {{{"ClipvaneSyncContainer", "iCloud.custom"}, {"CFBundleIdentifier", "a.dev.b"}}, "iCloud.custom"},
        {{{"ClipvaneSyncContainer", ""}, {"CFBundleIdentifier", "a.dev.b"}}, ""},
        {{{"CFBundleIdentifier", "com.orvento.clipvane.dev.sync"}}, "iCloud.com.orvento.clipvane.dev"},
        {{{"CFBundleIdentifier", "com.orvento.clipvane.dev"}}, "iCloud.com.orvento.clipvane"},
        {{{"CFBundleIdentifier", "com.orvento.clipvane.DEV.sync"}}, "iCloud.com.orvento.clipvane"},
        {{{"CFBundleIdentifier", "com.orvento.clipvane.sync"}}, "iCloud.com.orvento.clipvane"},
    };
    for (const Case& c : cases) EXPECT_EQ(chooseContainer(c.info), c.container);
}

TEST(BundleLocation, OnlyAnExecutableInContentsMacOSHasABundle) {
    handoff_test::TempDir dir;
    const auto contents = dir.path() / "Tool.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::ofstream(contents / "Info.plist") << plist("<key>CFBundleIdentifier</key><string>x.dev.y</string>");
    EXPECT_EQ(bundleInfoForExecutable(contents / "MacOS" / "clipvane-sync"),
              (InfoStrings{{"CFBundleIdentifier", "x.dev.y"}}));
    EXPECT_TRUE(bundleInfoForExecutable(contents / "clipvane-sync").empty());
    EXPECT_TRUE(bundleInfoForExecutable(dir.path() / "clipvane-sync").empty());
    EXPECT_TRUE(bundleInfoForExecutable("clipvane-sync").empty());
}

TEST(BundleLocation, OnlyARegularFileIsRead) {
    handoff_test::TempDir dir;
    const auto contents = dir.path() / "Tool.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    const auto exe = contents / "MacOS" / "clipvane-sync";
    const auto info = contents / "Info.plist";

    std::ofstream(info, std::ios::binary) << typicalBinary().bytes();
    EXPECT_EQ(infoString(bundleInfoForExecutable(exe), "CFBundleIdentifier"), "x.dev.y");

    // A pipe nobody writes to would block the tool's start for ever.
    std::filesystem::remove(info);
    ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
    EXPECT_TRUE(bundleInfoForExecutable(exe).empty());

    std::filesystem::remove(info);
    std::filesystem::create_directory(info);
    EXPECT_TRUE(bundleInfoForExecutable(exe).empty());

    // An endless device is not read to its end.
    std::filesystem::remove(info);
    std::filesystem::create_symlink("/dev/zero", info);
    EXPECT_TRUE(bundleInfoForExecutable(exe).empty());
}

}  // namespace
}  // namespace handoff
