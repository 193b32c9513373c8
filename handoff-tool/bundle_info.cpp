#include "bundle_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <plist/plist.h>

#include "codec.hpp"
#include "platform/os.hpp"

namespace handoff {
namespace {

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// libplist builds a fresh node for every reference to an object of a binary list, and follows
// references recursively: a few hundred bytes of arrays that point many times at the next array
// make it build billions of nodes, and a long chain of them overflows its stack. The object table
// is walked here first, each object once, so that both are refused before libplist sees the data.
// An Info dictionary holds a few hundred objects, a handful of levels deep.
constexpr std::uint64_t kMaxBinaryNodes = 100000;
constexpr std::size_t kMaxBinaryDepth = 256;

class BinaryShape {
public:
    explicit BinaryShape(std::string_view data) : d_(data) {}

    std::expected<void, std::string> check() {
        constexpr std::size_t kHeader = 8;
        constexpr std::size_t kTrailer = 32;
        if (d_.size() < kHeader + kTrailer) return std::unexpected("truncated binary property list");
        const std::size_t trailer = d_.size() - kTrailer;
        offsetSize_ = byte(trailer + 6);
        refSize_ = byte(trailer + 7);
        count_ = number(trailer + 8, 8);
        const std::uint64_t top = number(trailer + 16, 8);
        const std::uint64_t table = number(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 || top >= count_ ||
            table < kHeader || table > trailer || count_ > (trailer - table) / offsetSize_) {
            return std::unexpected("damaged binary property list");
        }
        table_ = static_cast<std::size_t>(table);
        return walk(top);
    }

private:
    struct Refs {
        std::size_t at = 0;
        std::uint64_t count = 0;
        std::uint64_t keys = 0;  // the first `keys` references of a dictionary name its keys
    };
    struct Frame {
        std::uint64_t object;
        Refs refs;
        std::uint64_t next = 0;
        std::uint64_t nodes = 1;
        std::size_t depth = 1;
    };

    unsigned byte(std::size_t at) const { return static_cast<unsigned char>(d_[at]); }

    // A big-endian number of `width` bytes; the caller has checked that they lie inside.
    std::uint64_t number(std::size_t at, std::size_t width) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | byte(at + i);
        return v;
    }

    std::expected<std::size_t, std::string> offsetOf(std::uint64_t i) const {
        const std::uint64_t offset = number(table_ + static_cast<std::size_t>(i) * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_) return std::unexpected("damaged binary property list");
        return static_cast<std::size_t>(offset);
    }

    // The length in an object's marker at `at`, which moves past the marker: in its low four bits, or
    // from 15 on as an integer object of 1, 2, 4 or 8 bytes after it.
    std::expected<std::uint64_t, std::string> lengthAt(std::size_t& at) const {
        const std::uint64_t n = byte(at++) & 0xF;
        if (n != 0xF) return n;
        if (at >= table_ || byte(at) >> 4 != 1 || (byte(at) & 0xF) > 3)
            return std::unexpected("damaged binary property list");
        const std::size_t width = std::size_t{1} << (byte(at) & 0xF);
        if (width > table_ - at - 1) return std::unexpected("damaged binary property list");
        const std::uint64_t length = number(at + 1, width);
        at += 1 + width;
        return length;
    }

    // The references that object `i` holds: the members of an array or set, the keys and values of
    // a dictionary, none for any other object.
    std::expected<Refs, std::string> refsOf(std::uint64_t i) const {
        auto at = offsetOf(i);
        if (!at) return std::unexpected(at.error());
        const unsigned kind = byte(*at) >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD) return Refs{};
        auto n = lengthAt(*at);
        if (!n) return std::unexpected(n.error());
        Refs refs{*at, *n, 0};
        if (kind == 0xD) {
            if (*n > UINT64_MAX / 2) return std::unexpected("damaged binary property list");
            refs.keys = *n;
            refs.count = *n * 2;
        }
        if (refs.count > (table_ - *at) / refSize_) return std::unexpected("damaged binary property list");
        return refs;
    }

    // libplist hands keys out as C strings and aborts on one with a NUL inside, so such a key is
    // refused here. Whether the key is text at all is left to libplist.
    std::expected<void, std::string> checkKey(std::uint64_t i) const {
        auto at = offsetOf(i);
        if (!at) return std::unexpected(at.error());
        const unsigned kind = byte(*at) >> 4;
        if (kind != 0x5 && kind != 0x6) return {};
        auto n = lengthAt(*at);
        if (!n) return std::unexpected(n.error());
        const std::size_t unit = kind == 0x6 ? 2 : 1;
        if (*n > (table_ - *at) / unit) return std::unexpected("damaged binary property list");
        for (std::size_t k = 0; k < *n; ++k) {
            const std::size_t c = *at + k * unit;
            if (byte(c) == 0 && (unit == 1 || byte(c + 1) == 0))
                return std::unexpected("a property list key holds a NUL character");
        }
        return {};
    }

    std::expected<void, std::string> walk(std::uint64_t top) {
        enum : std::uint8_t { Unseen, Open, Done };
        std::vector<std::uint8_t> state(count_, Unseen);
        std::vector<std::uint64_t> nodes(count_, 0);
        std::vector<std::size_t> depth(count_, 0);
        std::vector<Frame> stack;
        auto enter = [&](std::uint64_t object) -> std::expected<void, std::string> {
            if (stack.size() >= kMaxBinaryDepth) return std::unexpected("the property list is nested too deeply");
            auto refs = refsOf(object);
            if (!refs) return std::unexpected(refs.error());
            state[object] = Open;
            stack.push_back(Frame{object, *refs});
            return {};
        };
        // Adds a finished child to the frame on top of the stack.
        auto add = [&](std::uint64_t nodeCount, std::size_t childDepth) -> std::expected<void, std::string> {
            Frame& f = stack.back();
            f.nodes += nodeCount;
            f.depth = std::max(f.depth, childDepth + 1);
            if (f.nodes > kMaxBinaryNodes) return std::unexpected("the property list refers to too many objects");
            return {};
        };
        if (auto r = enter(top); !r) return r;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next == f.refs.count) {
                const Frame finished = f;
                stack.pop_back();
                state[finished.object] = Done;
                nodes[finished.object] = finished.nodes;
                depth[finished.object] = finished.depth;
                if (finished.depth > kMaxBinaryDepth) return std::unexpected("the property list is nested too deeply");
                if (!stack.empty()) {
                    if (auto r = add(finished.nodes, finished.depth); !r) return r;
                }
                continue;
            }
            const std::uint64_t child = number(f.refs.at + static_cast<std::size_t>(f.next) * refSize_, refSize_);
            ++f.next;
            if (child >= count_) return std::unexpected("damaged binary property list");
            if (f.next <= f.refs.keys) {
                if (auto r = checkKey(child); !r) return r;
            }
            if (state[child] == Open) return std::unexpected("the property list contains itself");
            if (state[child] == Done) {
                if (auto r = add(nodes[child], depth[child]); !r) return r;
            } else if (auto r = enter(child); !r) {
                return r;
            }
        }
        return {};
    }

    std::string_view d_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t count_ = 0;
    std::size_t table_ = 0;
};

// Reads at most kMaxInfoBytes + 1 bytes of a regular file; anything else (a folder, a device, a
// pipe that would block) is not an Info file.
std::optional<std::string> readInfoFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    char buf[16384];
    while (out.size() <= kMaxInfoBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::optional<std::string> infoString(const InfoStrings& info, std::string_view key) {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
}

std::expected<InfoStrings, std::string> readPlistStrings(std::string_view data) {
    if (data.size() > kMaxInfoBytes) return std::unexpected("the property list is too large");
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    const auto size = static_cast<std::uint32_t>(data.size());
    if (plist_is_binary(data.data(), size)) {
        if (auto shape = BinaryShape(data).check(); !shape) return std::unexpected(shape.error());
    } else if (data.find('\0') != std::string_view::npos) {
        // XML has no NUL character; libplist would cut a key short at one.
        return std::unexpected("not a property list");
    }
    plist_t parsed = nullptr;
    plist_from_memory(data.data(), size, &parsed);
    const PlistPtr root(parsed);
    if (!root) return std::unexpected("not a property list");
    if (plist_get_node_type(root.get()) != PLIST_DICT) return std::unexpected("the property list is not a dictionary");

    InfoStrings out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root.get(), &it);
    const std::unique_ptr<void, void (*)(void*)> iterHolder(it, std::free);
    for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(root.get(), it, &rawKey, &value);
        if (!value) break;
        const std::unique_ptr<char, void (*)(void*)> keyHolder(rawKey, std::free);
        std::string key = toValidUtf8(rawKey ? rawKey : "");
        // A key given twice keeps its last value; a last value that is no text leaves no text.
        if (plist_get_node_type(value) == PLIST_STRING) {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(value, &length);
            out.insert_or_assign(std::move(key), toValidUtf8(std::string_view(text ? text : "", text ? length : 0)));
        } else {
            out.erase(key);
        }
    }
    return out;
}

InfoStrings bundleInfoForExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return {};
    const auto data = readInfoFile(contents / "Info.plist");
    if (!data) return {};
    auto info = readPlistStrings(*data);
    return info ? std::move(*info) : InfoStrings{};
}

InfoStrings mainBundleInfo() {
    const auto self = platform::os::executable_path();
    if (!self) return {};
    return bundleInfoForExecutable(*self);
}

}  // namespace handoff
