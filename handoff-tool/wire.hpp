// The JSON of the line protocol: reading a request object and writing a reply line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud.hpp"

namespace handoff {

/// A member of a request object, as much of it as the request rules look at.
struct RequestField {
    enum class Type { Text, Number, Boolean, Null, Array, Object };
    Type type = Type::Null;
    /// The value of a text.
    std::string text;
    /// The value of a number that converts to a signed 64-bit integer without loss (2 and 2.0 do;
    /// 2.5 and 1e19 do not).
    std::optional<std::int64_t> integer;
};

using Request = std::map<std::string, RequestField, std::less<>>;

/// The members of `text` when it is exactly one JSON object (RFC 8259; UTF-8; of two equal keys the
/// later wins); none for anything else: invalid JSON (a NUL byte anywhere included) or another
/// top-level value. A number beyond the range of a double such as 1e400 is a number without an
/// integer value. Nested values are checked but not kept, so the memory used does not grow with
/// their depth.
std::optional<Request> parseRequestObject(std::string_view text);

/// Texts set aside until a reply is written: the first `memoryBytes` of them in memory, the rest in
/// a file without a name in the temporary folder, so that a reply of many documents does not hold
/// them all in memory. Where no such file can be made, or it cannot take more, they stay in memory.
class Spool {
public:
    /// Where a kept text is.
    struct Piece {
        /// The text in memory; null when it is in the file.
        const char* memory = nullptr;
        /// Where in the file.
        std::uint64_t offset = 0;
        std::size_t size = 0;
    };
    /// A window into the file, for reading pieces back: pieces read in the order they were kept
    /// cost one read of the file for many of them.
    struct Window {
        std::string bytes;
        std::uint64_t offset = 0;
    };

    static constexpr std::size_t kMemoryBytes = std::size_t{256} << 10;
    /// `folder`: where the file goes; empty for TMPDIR, else /tmp.
    explicit Spool(std::size_t memoryBytes = kMemoryBytes, std::string folder = {});
    /// A copy of `text`, kept as long as the spool.
    Piece keep(std::string_view text) { return keep(std::span<const std::string_view>(&text, 1)); }
    /// A copy of `parts`, one after another, kept as one text.
    Piece keep(std::span<const std::string_view> parts);
    /// The text of `piece`, valid until `window` is used again; none when the file cannot be read.
    std::optional<std::string_view> read(const Piece& piece, Window& window) const;
    /// Whether any text went to the file.
    bool usesFile() const { return fd_.fd >= 0 && (written_ > 0 || !pending_.empty()); }

private:
    struct Free {
        void operator()(char* p) const;
    };
    struct Descriptor {
        Descriptor() = default;
        Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
        Descriptor& operator=(Descriptor&& other) noexcept {
            std::swap(fd, other.fd);
            return *this;
        }
        ~Descriptor();
        int fd = -1;
    };
    // Room for `size` bytes; `all`: every text will be in memory.
    char* inMemory(std::size_t size, bool all);
    bool fileTakesMore();
    void flush();

    std::size_t memoryBytes_;
    std::string folder_;
    std::vector<std::unique_ptr<char, Free>> blocks_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    std::size_t inMemoryTotal_ = 0;
    Descriptor fd_;
    bool opened_ = false;
    bool failed_ = false;
    /// Bytes in the file; the texts kept after them wait in pending_ (for good, once a write failed).
    std::uint64_t written_ = 0;
    std::string pending_;
};

/// One project of a "fetch" reply, as it is listed.
struct Project {
    std::string_view record;
    /// Written in base64.
    std::span<const std::uint8_t> doc;
    std::optional<std::string> sentAt;
    std::optional<std::int64_t> minReader;
};

/// The projects of a "fetch" reply, set aside in a spool until the reply is written. Each is kept as
/// its document's bytes and the rest of its JSON object ("minReader", "record" and "sentAt" as
/// present), written when it is kept; the document goes into base64 only as the reply is written,
/// so that the spool holds a quarter fewer bytes.
class ListedProjects {
public:
    explicit ListedProjects(Spool texts = Spool()) : texts_(std::move(texts)) {}
    /// `project` kept; where it is.
    Spool::Piece keep(const Project& project);
    /// The projects the reply lists, in its order.
    std::vector<Spool::Piece> order;
    const Spool& texts() const { return texts_; }

private:
    Spool texts_;
    std::string scratch_;
};

/// What the tool answers to one request: the reply object and, for "fetch", the projects it
/// lists. The projects are written as the object's member "projects" (in its place among the
/// keys, instead of any member of that name); so a reply of many documents is made straight from
/// their kept texts, without a JSON value per project.
struct Answer {
    Answer(nlohmann::json reply) : object(std::move(reply)) {}  // NOLINT(google-explicit-constructor)
    Answer(nlohmann::json reply, ListedProjects listed) : object(std::move(reply)), projects(std::move(listed)) {}

    nlohmann::json object;
    std::optional<ListedProjects> projects;
};

/// `reply` as one compact line of JSON without its line feed: object keys in ascending order at
/// every depth, "/" written as "\/", text outside ASCII written as UTF-8 (ill-formed bytes replaced
/// by U+FFFD). None when a value cannot be written (a number that is not finite, binary data).
/// The same text, followed by `end`, handed to `write` in pieces of a bounded size as it is made,
/// so that a long reply is never held whole (a short one goes in one piece); `write` returns false
/// to have the rest dropped. Returns false, having written nothing, when the reply cannot be
/// written. A listed project whose kept text cannot be read back (a failing disk) cuts the line
/// short there; `end` still follows.
bool streamReply(const Answer& reply, const std::function<bool(std::string_view)>& write, std::string_view end = {});

/// `spare` bytes of room are left after the text, for what the caller appends (its line feed).
std::optional<std::string> serializeReply(const Answer& reply, std::size_t spare = 0);

}  // namespace handoff
