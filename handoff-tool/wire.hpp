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

/// Documents held for a reply, copied into large blocks of memory: holding ten thousand of them
/// then costs a few page faults instead of one every few kilobytes, and the store's buffers are
/// used again for its next page.
class DocumentPile {
public:
    /// A copy of `bytes`, kept as long as the pile.
    std::span<const std::uint8_t> keep(std::span<const std::uint8_t> bytes);

private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    std::vector<std::unique_ptr<std::uint8_t, Free>> blocks_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
};

/// One project of a "fetch" reply, kept until the reply line is written.
struct Project {
    std::string record;
    /// Written in base64; held by the answer's pile.
    std::span<const std::uint8_t> doc;
    std::optional<std::string> sentAt;
    std::optional<std::int64_t> minReader;
};

/// What the tool answers to one request: the reply object and, for "fetch", the projects it
/// lists. The projects are written as the object's member "projects" (in its place among the
/// keys, instead of any member of that name), each as an object with "doc", "minReader",
/// "record" and "sentAt" as present; so a reply of many documents is made straight from them,
/// without a JSON value per project.
struct Answer {
    Answer(nlohmann::json reply) : object(std::move(reply)) {}  // NOLINT(google-explicit-constructor)
    Answer(nlohmann::json reply, std::vector<Project> listed, DocumentPile pile = {})
        : object(std::move(reply)), projects(std::move(listed)), documents(std::move(pile)) {}

    nlohmann::json object;
    std::optional<std::vector<Project>> projects;
    /// What the projects' documents point into.
    DocumentPile documents;
};

/// `reply` as one compact line of JSON without its line feed: object keys in ascending order at
/// every depth, "/" written as "\/", text outside ASCII written as UTF-8 (ill-formed bytes replaced
/// by U+FFFD). None when a value cannot be written (a number that is not finite, binary data).
/// The same text, followed by `end`, handed to `write` in pieces of a bounded size as it is made,
/// so that a long reply is never held whole (a short one goes in one piece); `write` returns false
/// to have the rest dropped. Returns false, having written nothing, when the reply cannot be
/// written.
bool streamReply(const Answer& reply, const std::function<bool(std::string_view)>& write, std::string_view end = {});

/// `spare` bytes of room are left after the text, for what the caller appends (its line feed).
std::optional<std::string> serializeReply(const Answer& reply, std::size_t spare = 0);

}  // namespace handoff
