#include "wire.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "codec.hpp"
#include "platform/os.hpp"
#include "text/base64.hpp"
#include "text/text.hpp"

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
        return number(v <= static_cast<number_unsigned_t>(INT64_MAX)
                          ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                          : std::nullopt);
    }
    bool number_float(number_float_t v, const string_t& literal) override {
        // A literal without fraction or exponent lands here only when it is beyond 64 bits.
        if (literal.find_first_of(".eE") == string_t::npos) return number(std::nullopt);
        if (v == std::trunc(v) && v >= -0x1p63 && v < 0x1p63) return number(static_cast<std::int64_t>(v));
        return number(std::nullopt);
    }
    explicit RequestReader(std::vector<std::pair<std::size_t, std::string>>& setAside) : setAside_(setAside) {}

    bool string(string_t& v) override {
        takeBack(v);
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
        takeBack(k);
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Texts come in the order of the string literals, keys and values alike: the one set aside
    // for this literal replaces the empty text that the reader saw.
    void takeBack(string_t& v) {
        if (next_ < setAside_.size() && setAside_[next_].first == literal_) v = std::move(setAside_[next_++].second);
        ++literal_;
    }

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
    std::vector<std::pair<std::size_t, std::string>>& setAside_;
    std::size_t next_ = 0;
    std::size_t literal_ = 0;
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

// What the JSON reader is given in place of a request's text.
struct ReaderInput {
    std::optional<std::string> text;                            // none when the request's own text will do
    std::vector<std::pair<std::size_t, std::string>> setAside;  // (string literal's index, its text)
};

// String literals of at least this many bytes that need no decoding are set aside.
constexpr std::size_t kSetAsideBytes = 1024;

// Whether a string literal's content reads as itself: printable ASCII without escapes, which is
// always valid JSON text. Looks at every byte, without branches, so that it runs many at a time.
bool readsAsItself(std::string_view content) {
    unsigned bad = 0;
    for (const char ch : content) {
        const auto c = static_cast<unsigned char>(ch);
        bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c > 0x7E) | static_cast<unsigned>(c == '\\');
    }
    return bad == 0;
}

// The index of the quotation mark that closes the string literal opening at `open`; npos when
// none does. A quotation mark after an odd run of backslashes is escaped.
std::size_t closingQuote(std::string_view text, std::size_t open) {
    for (std::size_t from = open + 1; from < text.size();) {
        const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
        if (!hit) return std::string_view::npos;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        std::size_t run = 0;
        while (at - run > open + 1 && text[at - run - 1] == '\\') ++run;
        if (run % 2 == 0) return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

// Two things the JSON reader is spared:
// - It stops at a number beyond the range of a double (1e400) instead of reading on, while the
//   request rules count such a number as missing and the rest of the request as given. Each one
//   outside a string is rewritten as 0.5, a number that is no integer either.
// - It reads a text a byte at a time, and a request's document runs to megabytes of base64. A
//   long literal that reads as itself is set aside and given as an empty one, and the reader
//   takes the set-aside text back at that literal.
ReaderInput readerInput(std::string_view text) {
    ReaderInput in;
    std::size_t copied = 0;
    std::size_t literal = 0;
    auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
        if (!in.text) in.text.emplace().reserve(text.size());
        in.text->append(text.substr(copied, from - copied)).append(with);
        copied = to;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t close = closingQuote(text, i);
            if (close == std::string_view::npos) break;  // the reader refuses the open literal
            const std::string_view content = text.substr(i + 1, close - i - 1);
            if (content.size() >= kSetAsideBytes && readsAsItself(content)) {
                in.setAside.emplace_back(literal, std::string(content));
                replace(i + 1, close, {});
            }
            ++literal;
            i = close + 1;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
                ++end;
            if (isNumberBeyondDouble(text.substr(i, end - i))) replace(i, end, "0.5");
            i = end;
        } else {
            ++i;
        }
    }
    if (in.text) in.text->append(text.substr(copied));
    return in;
}

template <class Out>
void writeText(std::string_view raw, Out& out) {
    const auto sink = [&out](const char* data, std::size_t size) { out.append(data, size); };
    // Most text is valid UTF-8 already and is escaped straight from where it is.
    if (isValidUtf8(raw)) return text::write_json_string_utf8(raw, sink, text::Solidus::Escaped);
    text::write_json_string_utf8(toValidUtf8(raw), sink, text::Solidus::Escaped);
}

template <class N, class Out>
void writeNumber(N n, Out& out) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, static_cast<std::size_t>(end - buf));
}

template <class Out>
bool writeValue(const json& v, Out& out) {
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
        default: return false;
    }
}

// A document in base64, as the inside of a JSON text: its slashes escaped.
template <class Out>
void writeBase64Text(std::span<const std::uint8_t> doc, Out& out) {
    // Whole groups of three bytes, so that the pieces join into one text.
    constexpr std::size_t kBlock = 3 * 1024;
    constexpr std::size_t kMost = base64::encoded_size(kBlock) * 2;
    for (std::size_t at = 0; at < doc.size(); at += kBlock) {
        const std::size_t size = std::min(kBlock, doc.size() - at);
        const auto encode = [&](char* to) { return base64::encode(doc.data() + at, size, to, base64::Slash::Escaped); };
        if constexpr (requires { out.appendWritten(kMost, encode); }) {
            out.appendWritten(kMost, encode);
        } else {
            char encoded[kMost];
            const char* end = encode(encoded);
            out.append(encoded, static_cast<std::size_t>(end - encoded));
        }
    }
}

// What follows a project's document in its JSON object, from the text's closing quotation mark on.
template <class Out>
void writeProjectTail(const Project& p, Out& out) {
    out += '"';
    if (p.minReader) {
        out.append(",\"minReader\":", 13);
        writeNumber(*p.minReader, out);
    }
    out.append(",\"record\":", 10);
    writeText(p.record, out);
    if (p.sentAt) {
        out.append(",\"sentAt\":", 10);
        writeText(*p.sentAt, out);
    }
    out += '}';
}

constexpr std::string_view kProjectsKey = "projects";

// A kept project: its document's length, the document, then the rest of its JSON object.
using DocLength = std::uint64_t;

// The JSON object of the kept project `kept`; false when it is not one.
template <class Out>
bool writeKeptProject(std::string_view kept, Out& out) {
    DocLength length = 0;
    if (kept.size() < sizeof length) return false;
    std::memcpy(&length, kept.data(), sizeof length);
    kept.remove_prefix(sizeof length);
    if (length > kept.size()) return false;
    out.append("{\"doc\":\"", 8);
    writeBase64Text(std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), length), out);
    out.append(kept.substr(length));
    return true;
}

template <class Out>
bool writeAnswer(const Answer& a, Out& out) {
    if (!a.projects) return writeValue(a.object, out);
    if (!a.object.is_object()) return false;
    // The projects take their place among the object's keys, in ascending order like the others.
    bool first = true;
    bool listed = false;
    const auto writeProjects = [&] {
        if (!first) out += ',';
        first = false;
        listed = true;
        writeText(kProjectsKey, out);
        out += ':';
        out += '[';
        Spool::Window window;
        const std::vector<Spool::Piece>& order = a.projects->order;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0) out += ',';
            const auto kept = a.projects->texts().read(order[i], window);
            if (!kept || !writeKeptProject(*kept, out)) return false;
        }
        out += ']';
        return true;
    };
    out += '{';
    for (const auto& [k, e] : a.object.items()) {
        if (!listed && k >= kProjectsKey && !writeProjects()) return false;
        if (k == kProjectsKey) continue;
        if (!first) out += ',';
        first = false;
        writeText(k, out);
        out += ':';
        if (!writeValue(e, out)) return false;
    }
    if (!listed && !writeProjects()) return false;
    out += '}';
    return true;
}

// Whether `v` can be written, and whether every text in it is valid UTF-8 already.
struct Writability {
    bool writable = true;
    bool validText = true;
};

void check(const json& v, Writability& w) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return;
        case json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) w.writable = false;
            return;
        case json::value_t::string:
            if (!isValidUtf8(v.get_ref<const std::string&>())) w.validText = false;
            return;
        case json::value_t::array:
            for (const json& e : v) check(e, w);
            return;
        case json::value_t::object:
            for (const auto& [k, e] : v.items()) {
                if (!isValidUtf8(k)) w.validText = false;
                check(e, w);
            }
            return;
        default: w.writable = false;
    }
}

Writability check(const Answer& a) {
    Writability w;
    check(a.object, w);
    // The projects' texts were written, and mended, when they were kept.
    if (a.projects && !a.object.is_object()) w.writable = false;
    return w;
}

// Collects output and hands it on whenever a chunk is full, so that a long reply never has to be
// held whole.
class ChunkedOut {
public:
    explicit ChunkedOut(const std::function<bool(std::string_view)>& flush)
        : flush_(flush), buffer_(new char[kChunk]) {}
    void append(const char* data, std::size_t size) {
        if (size == 0) return;
        if (used_ + size > kChunk) drain();
        if (size >= kChunk) {
            pass(std::string_view(data, size));
            return;
        }
        std::memcpy(buffer_.get() + used_, data, size);
        used_ += size;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    ChunkedOut& operator+=(char c) {
        if (used_ == kChunk) drain();
        buffer_[used_++] = c;
        return *this;
    }
    ChunkedOut& operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    /// `write` puts up to `most` characters (no more than a chunk) where it is told, and returns
    /// their end: they are made in place instead of being copied in.
    template <class Write>
    void appendWritten(std::size_t most, Write&& write) {
        if (used_ + most > kChunk) drain();
        char* const at = buffer_.get() + used_;
        used_ += static_cast<std::size_t>(write(at) - at);
    }
    bool finish() {
        drain();
        return ok_;
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    void drain() {
        pass(std::string_view(buffer_.get(), used_));
        used_ = 0;
    }
    void pass(std::string_view text) {
        if (ok_ && !text.empty()) ok_ = flush_(text);
    }
    const std::function<bool(std::string_view)>& flush_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

// About the length of `v` written compactly: texts and keys by their size, every other value a
// few bytes.
std::size_t sizeEstimate(const json& v) {
    switch (v.type()) {
        case json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
        case json::value_t::array: {
            std::size_t n = 2;
            for (const json& e : v) n += sizeEstimate(e) + 1;
            return n;
        }
        case json::value_t::object: {
            std::size_t n = 2;
            for (const auto& [k, e] : v.items()) n += k.size() + 4 + sizeEstimate(e);
            return n;
        }
        default: return 24;
    }
}

std::size_t sizeEstimate(const Answer& a) {
    std::size_t n = sizeEstimate(a.object);
    if (a.projects) {
        // A document grows by a third in base64.
        for (const Spool::Piece& p : a.projects->order) n += p.size / 3 * 4 + 16;
    }
    return n;
}

// A spool's blocks are small while the file may yet take the texts, so that a reply of a few
// documents stays small; once it cannot, they are whole large pages. A longer text gets a block of
// its own.
constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
constexpr std::size_t kLastBlock = std::size_t{4} << 20;
constexpr std::size_t kLargePage = std::size_t{2} << 20;
// Texts go to the file in writes of about this size, and come back in reads of about this size.
constexpr std::size_t kFileChunk = std::size_t{256} << 10;

}  // namespace

void Spool::Free::operator()(char* p) const { std::free(p); }

Spool::Spool(std::size_t memoryBytes, std::string folder) : memoryBytes_(memoryBytes), folder_(std::move(folder)) {}

Spool::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

char* Spool::inMemory(std::size_t size, bool all) {
    if (size > capacity_ - used_) {
        std::size_t blockSize = std::max(size, all ? kLastBlock : kFirstBlock);
        const bool large = blockSize >= kLargePage;
        if (large) blockSize = (blockSize + kLargePage - 1) / kLargePage * kLargePage;
        auto* block = static_cast<char*>(large ? std::aligned_alloc(kLargePage, blockSize) : std::malloc(blockSize));
        if (!block) throw std::bad_alloc();
        blocks_.emplace_back(block);
        if (large) platform::os::prefer_large_pages(block, blockSize);
        used_ = 0;
        capacity_ = blockSize;
    }
    char* at = blocks_.back().get() + used_;
    used_ += size;
    inMemoryTotal_ += size;
    return at;
}

bool Spool::fileTakesMore() {
    if (!opened_) {
        opened_ = true;
        std::string folder = folder_;
        if (folder.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            folder = tmp && *tmp ? tmp : "/tmp";
        }
        fd_.fd = platform::os::unnamed_file(folder.c_str());
        if (fd_.fd >= 0) pending_.reserve(kFileChunk);
    }
    return fd_.fd >= 0 && !failed_;
}

void Spool::flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n =
            ::pwrite(fd_.fd, pending_.data() + done, pending_.size() - done, static_cast<off_t>(written_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full disk, say: what has not reached the file stays in memory, and so does every text
            // kept from now on.
            failed_ = true;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += done;
    pending_.clear();
}

Spool::Piece Spool::keep(std::span<const std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    if (size == 0) return {};
    const bool withinMemory = inMemoryTotal_ + size <= memoryBytes_;
    if (!withinMemory && fileTakesMore()) {
        if (!pending_.empty() && pending_.size() + size > kFileChunk) flush();
        if (!failed_) {
            const Piece piece{nullptr, written_ + pending_.size(), size};
            for (const std::string_view part : parts) pending_.append(part);
            return piece;
        }
    }
    char* const start = inMemory(size, !withinMemory);
    char* at = start;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    return {start, 0, size};
}

std::optional<std::string_view> Spool::read(const Piece& piece, Window& window) const {
    if (piece.memory || piece.size == 0) return std::string_view(piece.memory, piece.size);
    // A text is written to the file whole or not at all.
    if (piece.offset >= written_) return std::string_view(pending_).substr(piece.offset - written_, piece.size);
    if (piece.offset >= window.offset && piece.offset + piece.size <= window.offset + window.bytes.size()) {
        return std::string_view(window.bytes).substr(piece.offset - window.offset, piece.size);
    }
    // The texts that follow are read with it, up to what the file holds.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max(piece.size, kFileChunk), written_ - piece.offset));
    window.bytes.resize(length);
    window.offset = piece.offset;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd_.fd, window.bytes.data() + done, length - done, static_cast<off_t>(piece.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    window.bytes.resize(done);
    if (done < piece.size) return std::nullopt;
    return std::string_view(window.bytes).substr(0, piece.size);
}

Spool::Piece ListedProjects::keep(const Project& project) {
    scratch_.clear();
    writeProjectTail(project, scratch_);
    const DocLength length = project.doc.size();
    const std::string_view parts[] = {
        std::string_view(reinterpret_cast<const char*>(&length), sizeof length),
        std::string_view(reinterpret_cast<const char*>(project.doc.data()), project.doc.size()),
        scratch_,
    };
    return texts_.keep(parts);
}

std::optional<Request> parseRequestObject(std::string_view text) {
    // The JSON reader takes a NUL byte for the end of its input and would accept a valid start
    // followed by anything; a raw NUL is never valid JSON.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    ReaderInput in = readerInput(text);
    if (in.text) text = *in.text;
    RequestReader reader(in.setAside);
    try {
        if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false)) {
            return std::nullopt;
        }
    } catch (const json::exception&) { return std::nullopt; }
    return std::move(reader.members);
}

bool streamReply(const Answer& reply, const std::function<bool(std::string_view)>& write, std::string_view end) {
    const Writability w = check(reply);
    if (!w.writable) return false;
    if (!w.validText) {
        // Mending text takes copies, and memory may run out on the way: the whole line is made first,
        // so that a failure never leaves half a reply behind.
        auto whole = serializeReply(reply, end.size());
        if (!whole) return false;
        whole->append(end);
        write(*whole);
        return true;
    }
    ChunkedOut out(write);
    (void)writeAnswer(reply, out);
    out.append(end);
    (void)out.finish();
    return true;
}

std::optional<std::string> serializeReply(const Answer& reply, std::size_t spare) {
    std::string out;
    // A reply of many documents runs to megabytes: room for all of it at once, with a margin for
    // escapes, spares the copies of a growing buffer.
    const std::size_t estimate = sizeEstimate(reply);
    out.reserve(estimate + estimate / 16 + spare);
    if (!writeAnswer(reply, out)) return std::nullopt;
    return out;
}

}  // namespace handoff
