#include "wire.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "codec.hpp"

namespace handoff {
namespace {

using json = nlohmann::json;

// Keeps the top-level object's members and only counts its way through anything deeper.
class RequestReader final : public nlohmann::json_sax<json> {
 public:
  Request members;

  bool null() override { return scalar(RequestField{RequestField::Type::Null}); }
  bool boolean(bool) override { return scalar(RequestField{RequestField::Type::Boolean}); }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return number(v <= static_cast<number_unsigned_t>(INT64_MAX) ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                                                                 : std::nullopt);
  }
  bool number_float(number_float_t v, const string_t& literal) override {
    // A literal without fraction or exponent lands here only when it is beyond 64 bits.
    if (literal.find_first_of(".eE") == string_t::npos) return number(std::nullopt);
    if (v == std::trunc(v) && v >= -0x1p63 && v < 0x1p63) return number(static_cast<std::int64_t>(v));
    return number(std::nullopt);
  }
  bool string(string_t& v) override {
    RequestField f{RequestField::Type::Text};
    if (depth_ == 1) f.text = std::move(v);
    return scalar(std::move(f));
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(RequestField::Type::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(RequestField::Type::Array); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool number(std::optional<std::int64_t> integer) {
    RequestField f{RequestField::Type::Number};
    f.integer = integer;
    return scalar(std::move(f));
  }
  bool scalar(RequestField f) {
    if (depth_ == 0) return false;  // a bare value at the top level
    if (depth_ == 1) members.insert_or_assign(key_, std::move(f));
    return true;
  }
  bool open(RequestField::Type type) {
    if (depth_ == 0 && type != RequestField::Type::Object) return false;
    if (depth_ == 1) members.insert_or_assign(key_, RequestField{type});
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
};

// Whether `token` is a whole JSON number (RFC 8259) whose value lies beyond a double's range.
bool isNumberBeyondDouble(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  if (i != token.size()) return false;
  // strtod as the JSON reader reads numbers (the tool never changes the C locale).
  const std::string copy(token);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// The JSON reader stops at a number beyond the range of a double (1e400) instead of reading on,
// while the request rules count such a number as missing and the rest of the request as given.
// Each one outside a string is rewritten as 0.5, a number that is no integer either; none when
// there is nothing to rewrite.
std::optional<std::string> withHugeNumbersTamed(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
      if (isNumberBeyondDouble(text.substr(i, end - i))) {
        if (!out) out.emplace();
        out->append(text.substr(copied, i - copied)).append("0.5");
        copied = end;
      }
      i = end;
    } else {
      ++i;
    }
  }
  if (out) out->append(text.substr(copied));
  return out;
}

void writeText(std::string_view raw, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string text = toValidUtf8(raw);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 15];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <class N>
void writeNumber(N n, std::string& out) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

bool writeValue(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return true;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case json::value_t::number_integer: writeNumber(v.get<std::int64_t>(), out); return true;
    case json::value_t::number_unsigned: writeNumber(v.get<std::uint64_t>(), out); return true;
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      writeNumber(d, out);
      return true;
    }
    case json::value_t::string: writeText(v.get_ref<const std::string&>(), out); return true;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& e : v) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(e, out)) return false;
      }
      out += ']';
      return true;
    }
    case json::value_t::object: {
      // The object's map keeps its keys in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeText(k, out);
        out += ':';
        if (!writeValue(e, out)) return false;
      }
      out += '}';
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<Request> parseRequestObject(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of its input and would accept a valid start
  // followed by anything; a raw NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> tamed = withHugeNumbersTamed(text);
  if (tamed) text = *tamed;
  RequestReader reader;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false)) {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return std::move(reader.members);
}

std::optional<std::string> serializeReply(const nlohmann::json& reply) {
  std::string out;
  if (!writeValue(reply, out)) return std::nullopt;
  return out;
}

}  // namespace handoff
