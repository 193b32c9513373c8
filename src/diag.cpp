#include "diag.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace diag {

namespace {
std::mutex sink_mutex;
// The shell's threads (the engine output task among them) may still write
// while the process exits: what they use is never destroyed.
std::function<void(std::string_view)>& sink() {
    static auto* s = new std::function<void(std::string_view)>;
    return *s;
}

constexpr std::size_t min_secret = 8;
constexpr std::size_t max_secrets = 256;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

// Each secret in the shapes it may come back in, lower-cased.
std::mutex secrets_mutex;
std::deque<std::vector<std::string>>& secrets() {
    static auto* s = new std::deque<std::vector<std::string>>;
    return *s;
}

std::vector<std::string> shapes_of(std::string_view secret) {
    std::vector<std::string> shapes{std::string(secret)};
    std::string encoded;
    for (unsigned char c : secret) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            encoded += {'%', digits[c >> 4], digits[c & 0xF]};
        }
    }
    shapes.push_back(encoded);
    const auto json = nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    shapes.push_back(json.substr(1, json.size() - 2));
    std::string slashed;
    for (char c : shapes.back()) {
        if (c == '/') slashed += "\\/";
        else slashed.push_back(c);
    }
    shapes.push_back(slashed);
    for (auto& s : shapes) s = lowered(s);
    return shapes;
}

std::string without_secrets(std::string_view text) {
    std::string out(text);
    std::lock_guard lock(secrets_mutex);
    if (secrets().empty()) return out;
    // Lowered once and again only after a replacement: nearly every line
    // holds no secret.
    std::string low = lowered(out);
    for (const auto& shapes : secrets()) {
        for (const auto& shape : shapes) {
            if (low.find(shape) == std::string::npos) continue;
            std::string next;
            std::size_t from = 0;
            for (auto at = low.find(shape); at != std::string::npos; at = low.find(shape, from)) {
                next.append(out, from, at - from).append("[REDACTED]");
                from = at + shape.size();
            }
            next.append(out, from);
            out = std::move(next);
            low = lowered(out);
        }
    }
    return out;
}

}  // namespace

void add_secret(std::string_view secret) {
    if (secret.size() < min_secret) return;
    auto shapes = shapes_of(secret);
    std::lock_guard lock(secrets_mutex);
    for (const auto& known : secrets())
        if (known.front() == shapes.front()) return;
    secrets().push_back(std::move(shapes));
    if (secrets().size() > max_secrets) secrets().pop_front();
}

void write(std::string_view raw) {
    const std::string scrubbed = without_secrets(raw);
    const std::string_view text = scrubbed;
    {
        std::lock_guard lock(sink_mutex);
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

void set_sink(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sink_mutex);
    sink() = std::move(s);
}

}  // namespace diag
