#include "bundle_info.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "codec.hpp"
#include "platform/os.hpp"

namespace handoff {
namespace {

struct Tag {
  std::string name;
  bool closing = false;
  bool selfClosing = false;
};

void appendCodePoint(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Just enough XML for property lists: elements, character data with the predefined and numeric
// entities, CDATA sections, comments, the declaration and the document type.
class PlistScanner {
 public:
  explicit PlistScanner(std::string_view xml) : s_(xml) {}

  // Skips white space, comments, processing instructions and the document type declaration.
  std::expected<void, std::string> skipMisc() {
    for (;;) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
      if (at("<!--")) {
        if (!skipPast("-->")) return std::unexpected("unterminated comment");
      } else if (at("<?")) {
        if (!skipPast("?>")) return std::unexpected("unterminated declaration");
      } else if (at("<!DOCTYPE")) {
        if (!skipPast(">")) return std::unexpected("unterminated document type");
      } else {
        return {};
      }
    }
  }

  std::expected<Tag, std::string> readTag() {
    if (auto misc = skipMisc(); !misc) return std::unexpected(misc.error());
    if (!at("<")) return std::unexpected("text where an element was expected");
    const std::size_t end = s_.find('>', pos_);
    if (end == std::string_view::npos) return std::unexpected("unterminated element");
    std::string_view inner = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag tag;
    if (!inner.empty() && inner.front() == '/') {
      tag.closing = true;
      inner.remove_prefix(1);
    }
    if (!inner.empty() && inner.back() == '/') {
      tag.selfClosing = true;
      inner.remove_suffix(1);
    }
    tag.name = std::string(inner.substr(0, inner.find_first_of(" \t\r\n")));
    if (tag.name.empty()) return std::unexpected("element without a name");
    return tag;
  }

  // Reads character data up to the element's end tag "</name>", which it consumes.
  std::expected<std::string, std::string> readText(std::string_view name) {
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (at("<![CDATA[")) {
        const std::size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return std::unexpected("unterminated CDATA section");
        out.append(s_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
      } else if (at("<!--")) {
        if (!skipPast("-->")) return std::unexpected("unterminated comment");
      } else if (c == '<') {
        auto tag = readTag();
        if (!tag) return std::unexpected(tag.error());
        if (!tag->closing || tag->name != name) return std::unexpected("unexpected element in text");
        return out;
      } else if (c == '&') {
        auto entity = readEntity(out);
        if (!entity) return std::unexpected(entity.error());
      } else {
        out += c;
        ++pos_;
      }
    }
    return std::unexpected("unterminated element " + std::string(name));
  }

  // Skips the rest of an element whose start tag has been read.
  std::expected<void, std::string> skipElement() {
    int depth = 1;
    while (depth > 0) {
      const std::size_t next = s_.find('<', pos_);
      if (next == std::string_view::npos) return std::unexpected("unterminated element");
      pos_ = next;
      if (at("<![CDATA[")) {
        if (!skipPast("]]>")) return std::unexpected("unterminated CDATA section");
        continue;
      }
      if (at("<!--")) {
        if (!skipPast("-->")) return std::unexpected("unterminated comment");
        continue;
      }
      auto tag = readTag();
      if (!tag) return std::unexpected(tag.error());
      if (tag->closing) {
        --depth;
      } else if (!tag->selfClosing) {
        ++depth;
      }
    }
    return {};
  }

 private:
  bool at(std::string_view prefix) const { return s_.substr(pos_).starts_with(prefix); }

  bool skipPast(std::string_view end) {
    const std::size_t found = s_.find(end, pos_);
    if (found == std::string_view::npos) return false;
    pos_ = found + end.size();
    return true;
  }

  std::expected<void, std::string> readEntity(std::string& out) {
    const std::size_t end = s_.find(';', pos_);
    if (end == std::string_view::npos) return std::unexpected("unterminated entity");
    const std::string_view name = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with('#')) {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      const std::string digits(name.substr(hex ? 2 : 1));
      std::size_t used = 0;
      unsigned long cp = 0;
      try {
        cp = std::stoul(digits, &used, hex ? 16 : 10);
      } catch (const std::exception&) {
        return std::unexpected("bad character reference");
      }
      if (used != digits.size() || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::unexpected("bad character reference");
      }
      appendCodePoint(static_cast<std::uint32_t>(cp), out);
    } else {
      return std::unexpected("unknown entity &" + std::string(name) + ";");
    }
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> infoString(const InfoStrings& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

std::expected<InfoStrings, std::string> readPlistStrings(std::string_view xml) {
  if (xml.starts_with("bplist")) return std::unexpected("binary property lists are not read");
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  PlistScanner scan(xml);
  auto plist = scan.readTag();
  if (!plist) return std::unexpected(plist.error());
  if (plist->name != "plist" || plist->closing || plist->selfClosing) return std::unexpected("no plist element");
  auto dict = scan.readTag();
  if (!dict) return std::unexpected(dict.error());
  if (dict->name != "dict" || dict->closing) return std::unexpected("the property list is not a dictionary");
  InfoStrings out;
  if (dict->selfClosing) return out;
  for (;;) {
    auto tag = scan.readTag();
    if (!tag) return std::unexpected(tag.error());
    if (tag->closing && tag->name == "dict") return out;
    if (tag->name != "key" || tag->closing || tag->selfClosing) return std::unexpected("expected a key");
    auto key = scan.readText("key");
    if (!key) return std::unexpected(key.error());
    auto value = scan.readTag();
    if (!value) return std::unexpected(value.error());
    if (value->closing) return std::unexpected("a key without a value");
    if (value->name == "string") {
      std::string text;
      if (!value->selfClosing) {
        auto read = scan.readText("string");
        if (!read) return std::unexpected(read.error());
        text = std::move(*read);
      }
      out.insert_or_assign(toValidUtf8(*key), toValidUtf8(text));
    } else {
      out.erase(toValidUtf8(*key));
      if (!value->selfClosing) {
        if (auto skipped = scan.skipElement(); !skipped) return std::unexpected(skipped.error());
      }
    }
  }
}

InfoStrings bundleInfoForExecutable(const std::filesystem::path& executable) {
  const std::filesystem::path macos = executable.parent_path();
  const std::filesystem::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return {};
  std::ifstream in(contents / "Info.plist", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto info = readPlistStrings(text.str());
  return info ? std::move(*info) : InfoStrings{};
}

InfoStrings mainBundleInfo() {
  const auto self = platform::os::executable_path();
  if (!self) return {};
  return bundleInfoForExecutable(*self);
}

}  // namespace handoff
