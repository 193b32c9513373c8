#include "diag.hpp"

#include "text/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace diag {

namespace {
// Worker threads are detached and may still write while the process exits,
// after static destructors have run: what `write` touches is never destroyed.
std::mutex& sink_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void(std::string_view)>& sink() {
    static auto* s = new std::function<void(std::string_view)>;
    return *s;
}

constexpr std::size_t min_secret = 8;

// One secret in the shapes it may come back in, lower-cased.
struct Entry {
    std::vector<std::string> shapes;
    std::size_t bytes;  // of its shapes
    bool window;
};

// The secrets in the order they were learnt, and the list made of them.
struct Secrets {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::size_t window_bytes = 0;
    std::shared_ptr<const KnownSecrets> known = std::make_shared<const KnownSecrets>();
    std::atomic<std::uint64_t> generation{0};
};
Secrets& secrets() {
    static auto* s = new Secrets;
    return *s;
}

// Percent-encoding leaves these bytes as they are, whatever the locale says
// is a letter.
bool is_unreserved(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::vector<std::string> shapes_of(std::string_view secret) {
    std::vector<std::string> shapes{std::string(secret)};
    std::string encoded;
    for (unsigned char c : secret) {
        if (is_unreserved(c)) {
            encoded.push_back(static_cast<char>(c));
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            encoded += {'%', digits[c >> 4], digits[c & 0xF]};
        }
    }
    shapes.push_back(encoded);
    // Inside a JSON string, as most writers put it and as those that escape
    // "/" do; without the quotation marks.
    for (const auto solidus : {text::Solidus::Plain, text::Solidus::Escaped}) {
        std::string json;
        text::append_json_string(json, secret, solidus);
        shapes.push_back(json.substr(1, json.size() - 2));
    }
    for (auto& s : shapes) s = text::ascii_lower(s);
    // Most secrets look the same in every shape: each is searched for once.
    std::vector<std::string> distinct;
    for (auto& s : shapes)
        if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(std::move(s));
    return distinct;
}

// Makes a new list of the entries; called with the mutex held.
void publish(Secrets& s) {
    std::vector<std::string> shapes;
    for (const auto& entry : s.entries) shapes.insert(shapes.end(), entry.shapes.begin(), entry.shapes.end());
    // Of two shapes that begin at one place, the longer is taken.
    std::stable_sort(shapes.begin(), shapes.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    auto known = std::make_shared<KnownSecrets>();
    known->generation = s.generation.load(std::memory_order_relaxed) + 1;
    known->shapes = text::NeedleSet(std::move(shapes));
    s.generation.store(known->generation, std::memory_order_release);
    s.known = std::move(known);
}

void add(std::string_view secret, bool window) {
    if (secret.size() < min_secret) return;
    auto shapes = shapes_of(secret);
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    for (auto& known : s.entries) {
        if (known.shapes.front() != shapes.front()) continue;
        if (known.window && !window) {
            // Held for good from now on: out of the window tokens' bound.
            known.window = false;
            s.window_bytes -= known.bytes;
        }
        return;
    }
    std::size_t bytes = 0;
    for (const auto& shape : shapes) bytes += shape.size();
    s.entries.push_back({std::move(shapes), bytes, window});
    if (window) {
        s.window_bytes += bytes;
        for (auto it = s.entries.begin(); s.window_bytes > window_secret_bytes && it + 1 != s.entries.end();) {
            if (!it->window) {
                ++it;
                continue;
            }
            s.window_bytes -= it->bytes;
            it = s.entries.erase(it);
        }
    }
    publish(s);
}

// `text` with every known secret replaced; nothing (and no copy) when it
// holds none.
std::optional<std::string> without_secrets(std::string_view text, const KnownSecrets& known) {
    const auto& set = known.shapes;
    auto found = set.find(text);
    if (!found) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; found; found = set.find(text, copied)) {
        out.append(text.substr(copied, found->at - copied)).append(redacted);
        copied = secrets_end(text, found->at, found->at + set[found->needle].size(), set, set.size());
    }
    out.append(text.substr(copied));
    return out;
}

// Writes `text` as it is.
void emit(std::string_view text) {
    {
        std::lock_guard lock(sink_mutex());
        if (sink()) {
            sink()(text);
            return;
        }
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void add_secret(std::string_view secret) { add(secret, false); }

void add_window_secret(std::string_view secret) { add(secret, true); }

std::shared_ptr<const KnownSecrets> known_secrets() {
    auto& s = secrets();
    std::lock_guard lock(s.mutex);
    return s.known;
}

std::uint64_t secrets_generation() noexcept { return secrets().generation.load(std::memory_order_acquire); }

std::size_t secrets_end(std::string_view text, std::size_t at, std::size_t end, const text::NeedleSet& set,
                        std::size_t secret_count) noexcept {
    for (auto found = set.find(text, at + 1); found && found->at < end; found = set.find(text, found->at + 1))
        if (found->needle < secret_count) end = std::max(end, found->at + set[found->needle].size());
    return end;
}

void write(std::string_view raw) {
    const auto known = known_secrets();
    const auto scrubbed = without_secrets(raw, *known);
    emit(scrubbed ? std::string_view(*scrubbed) : raw);
}

void write(std::string_view text, const KnownSecrets& hidden) {
    if (hidden.generation == secrets_generation()) emit(text);
    else write(text);
}

void set_sink(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

}  // namespace diag
