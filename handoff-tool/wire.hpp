// The JSON of the line protocol: reading a request object and writing a reply line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

/// `reply` as one compact line of JSON without its line feed: object keys in ascending order at
/// every depth, "/" written as "\/", text outside ASCII written as UTF-8 (ill-formed bytes replaced
/// by U+FFFD). None when a value cannot be written (a number that is not finite, binary data).
/// The same text, followed by `end`, handed to `write` in pieces of a bounded size as it is made,
/// so that a long reply is never held whole (a short one goes in one piece); `write` returns false
/// to have the rest dropped. Returns false, having written nothing, when the reply cannot be
/// written.
bool streamReply(const nlohmann::json& reply, const std::function<bool(std::string_view)>& write,
                 std::string_view end = {});

/// `spare` bytes of room are left after the text, for what the caller appends (its line feed).
std::optional<std::string> serializeReply(const nlohmann::json& reply, std::size_t spare = 0);

}  // namespace handoff
