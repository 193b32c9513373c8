/*
 * Looks up brotli-compressed assets by key and turns a request path into the bytes and MIME type
 * to serve. A path is percent-decoded, reduced to a rooted key and expanded into candidate keys,
 * which are tried in order with the root index page last. The first candidate that exists and
 * decompresses wins. Its type comes from the key's extension or, failing that, from the leading
 * bytes of the decompressed content.
 */
#include "platform/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <brotli/decode.h>

namespace platform {

namespace {

// Linear search for an exact, case-sensitive match; with duplicate keys the first one wins. The
// pointer refers into the vector, so it holds only while the vector is unchanged.
const Asset* find(const std::vector<Asset>& assets, std::string_view key) {
    auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.key == key; });
    return it == assets.end() ? nullptr : &*it;
}

std::optional<std::string> decompress(std::span<const unsigned char> in) {
    // The deleter frees the decoder on every return path below; if creation failed, the pointer is
    // null and nothing is freed.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    std::array<unsigned char, 16384> buf;
    const uint8_t* next_in = in.data();
    size_t avail_in = in.size();
    // The decoder advances next_in and avail_in across rounds, while the output buffer starts
    // afresh each time. 40000 bytes of output arrive as 16384, 16384 and 7232. The append comes
    // before the result is examined because the final round carries bytes too.
    for (;;) {
        uint8_t* next_out = buf.data();
        size_t avail_out = buf.size();
        auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the asset is not what the build wrote.
                if (avail_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
            case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
        }
    }
}

// Returns -1 for anything but a hex digit, so the caller can check both halves before combining
// them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the string: "%41" becomes 4 * 16 + 1 = 65, "A", while a
        // trailing "%4" is copied as it is. Decoded bytes are not looked at again, so "%2541"
        // yields "%41".
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// "/" followed by the path's components, with "." dropped and ".." taking
// back the previous component (never climbing above the root). Empty when
// nothing is left.
std::string root_relative(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound is inclusive so that a path ending in "/" yields one last empty part, which is
    // dropped. "a/./b/../c" becomes "/a/c", and "../../x" becomes "/x".
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string key;
    for (auto p : parts) {
        key += '/';
        key += p;
    }
    return key;
}

// Longer request paths than this name no asset of ours; they go straight to
// the last resort instead of being decoded and split.
constexpr std::size_t max_request_path = 4096;

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    // Without this check the iterator arithmetic below would step in front of the start of s.
    if (s.size() < suffix.size()) return false;
    return std::equal(
        suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool looks_like_text(std::string_view bytes) {
    // Control bytes count as binary, except 0x09 to 0x0d (tab to carriage return) and escape,
    // 0x1b. Bytes from 0x80 up pass, so UTF-8 text is accepted, and so is empty content.
    for (unsigned char c : bytes.substr(0, 512)) {
        if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const Asset* a = find(assets_, key);
    if (!a) return std::nullopt;
    // A damaged stream gives the same empty result as a missing key; contains tells the two apart.
    return decompress(a->compressed);
}

bool AssetTable::contains(std::string_view key) const { return find(assets_, key) != nullptr; }

std::vector<std::string_view> AssetTable::keys() const {
    std::vector<std::string_view> out;
    out.reserve(assets_.size());
    for (const auto& a : assets_) out.push_back(a.key);
    return out;
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path) {
    std::vector<std::string> candidates;
    if (request_path.size() <= max_request_path) {
        std::string_view p = request_path;
        // One trailing slash is ignored, so "/docs/" and "/docs" lead to the same candidates. "/"
        // becomes empty and is turned into the index page below.
        if (!p.empty() && p.back() == '/') p.remove_suffix(1);
        std::string decoded = percent_decode(p);
        // A NUL can name nothing in the table; such a path has no asset of its own.
        if (decoded.find('\0') == std::string::npos) {
            std::string_view rest = decoded;
            if (rest.empty()) rest = "index.html";
            else if (rest.front() == '/') rest.remove_prefix(1);
            // Decoding has already happened, so an encoded ".." is resolved like a plain one:
            // "a/%2e%2e/b" gives "/b".
            std::string key = root_relative(rest);
            if (key.empty()) key = "/index.html";
            // For "/docs" this tries "/docs", "/docs.html" and "/docs/index.html". An exact match
            // therefore wins over a page with the extension added, and that over a folder's index.
            candidates = {key, key + ".html", key + "/index.html"};
        }
    }
    // An unknown path thus gets the root index page rather than nothing. The result is empty only
    // if that page is itself absent or cannot be decompressed.
    candidates.push_back("/index.html");
    for (const auto& key : candidates) {
        if (!table.contains(key)) continue;
        auto bytes = table.get(key);
        // An asset that fails to decompress does not end the search; the next candidate gets its
        // turn.
        if (!bytes) continue;
        // The type is taken from the key that matched, not from the request, so "/docs" answered
        // by "/docs.html" is text/html. It must be worked out before the bytes are moved into the
        // result.
        auto mime = mime_type_for(key, *bytes);
        return ResolvedAsset{key, std::move(*bytes), std::move(mime)};
    }
    return std::nullopt;
}

std::string mime_type_for(std::string_view key, std::string_view bytes) {
    static constexpr std::pair<std::string_view, std::string_view> by_extension[] = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".icns", "image/icns"},
        {".wasm", "application/wasm"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".txt", "text/plain"},
        {".xml", "application/xml"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
    };
    auto slash = key.rfind('/');
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    for (const auto& [ext, mime] : by_extension) {
        // The name must be longer than the extension, so a file called just ".html" is judged by
        // its content. Since the dot is part of the comparison, "a.mjs" does not match ".js", and
        // the table's order does not matter.
        if (name.size() > ext.size() && ends_with_ci(name, ext)) return std::string(mime);
    }

    // No known extension: look at the content.
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with(bytes, "\xff\xd8\xff")) return "image/jpeg";
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
    if (starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    // The length is given explicitly because the literal starts with a NUL. Without it the view
    // would be empty, and an empty prefix matches any content.
    if (starts_with(bytes, std::string_view("\0asm", 4))) return "application/wasm";
    std::string_view head = bytes.substr(0, 256);
    auto first = head.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
        std::string lowered;
        // Fifteen characters are enough for the longest prefix tested, "<!doctype html", which has
        // fourteen. Lowering them makes the markup checks ignore case.
        for (char c : head.substr(first, 15))
            lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (starts_with(lowered, "<!doctype html") || starts_with(lowered, "<html")) return "text/html";
        if (starts_with(lowered, "<svg")) return "image/svg+xml";
    }
    // This comes after the markup checks because HTML and SVG would pass as plain text too.
    if (looks_like_text(bytes)) return "text/plain";
    return "application/octet-stream";
}

}  // namespace platform
