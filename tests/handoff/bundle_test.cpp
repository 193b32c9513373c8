// The Info dictionary of the tool's bundle and the container it selects.
#include <gtest/gtest.h>

#include <fstream>

#include "bundle_info.hpp"
#include "support/tool_process.hpp"
#include "tool.hpp"

namespace handoff {
namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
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
      plist("<key>A</key>"),
      plist("<key>A</key><string>open"),
      plist("<key>A</key><string>&bogus;</string>"),
      "not xml at all",
  };
  for (const auto& text : bad) EXPECT_FALSE(readPlistStrings(text)) << text;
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

}  // namespace
}  // namespace handoff
