#include "diag.hpp"

#include "platform/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
constexpr std::size_t max_secrets = 256;

// Each secret in the shapes it may come back in, lower-cased.
std::mutex& secrets_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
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
    const auto json =
        nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    shapes.push_back(json.substr(1, json.size() - 2));
    std::string slashed;
    for (char c : shapes.back()) {
        if (c == '/') slashed += "\\/";
        else slashed.push_back(c);
    }
    shapes.push_back(slashed);
    for (auto& s : shapes) s = text::ascii_lower(s);
    // Most secrets look the same in every shape: each is searched for once.
    std::vector<std::string> distinct;
    for (auto& s : shapes)
        if (std::find(distinct.begin(), distinct.end(), s) == distinct.end()) distinct.push_back(std::move(s));
    return distinct;
}

// `text` with every known secret replaced; nothing (and no copy) when it
// holds none. The shapes are lower-cased; the text is searched ignoring case.
std::optional<std::string> without_secrets(std::string_view text) {
    std::lock_guard lock(secrets_mutex());
    std::optional<std::string> out;
    for (const auto& shapes : secrets()) {
        for (const auto& shape : shapes) {
            const std::string_view current = out ? std::string_view(*out) : text;
            auto at = text::ascii_ifind(current, shape);
            if (at == std::string_view::npos) continue;
            std::string next;
            next.reserve(current.size());
            std::size_t from = 0;
            for (; at != std::string_view::npos; at = text::ascii_ifind(current, shape, from)) {
                next.append(current, from, at - from).append("[REDACTED]");
                from = at + shape.size();
            }
            next.append(current, from);
            out = std::move(next);
        }
    }
    return out;
}

}  // namespace

void add_secret(std::string_view secret) {
    if (secret.size() < min_secret) return;
    auto shapes = shapes_of(secret);
    std::lock_guard lock(secrets_mutex());
    for (const auto& known : secrets())
        if (known.front() == shapes.front()) return;
    secrets().push_back(std::move(shapes));
    if (secrets().size() > max_secrets) secrets().pop_front();
}

void write(std::string_view raw) {
    const auto scrubbed = without_secrets(raw);
    const std::string_view text = scrubbed ? std::string_view(*scrubbed) : raw;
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

void set_sink(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

}  // namespace diag
