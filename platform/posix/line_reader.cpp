#include "line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::posix {

namespace {

// Where a search for line ends stopped: the bytes from `at` on are not
// looked at yet, and `window_left` of them are what remains of the buffer's
// worth that `at` is in.
struct Stop {
    std::size_t at;
    std::size_t window_left;
};

// Finds the ends of the lines in `text[from, to)`, bytes that one read
// brought, taken a buffer's worth at a time (the first of which ends
// `window` bytes after `from`): in each, every line feed ends a line, and
// past the last of them every carriage return does. What follows the last
// terminator of a buffer's worth runs on into the next. Stops after the
// first line that ends at `limit` or past it.
Stop find_line_ends(const char* text, std::size_t from, std::size_t to, std::size_t window, std::size_t limit,
                    std::vector<std::size_t>& ends) {
    for (std::size_t window_end = from + window; from < to; from = window_end, window_end += LineReader::buffer_size) {
        const char* at = text + from;
        const char* const stop = text + std::min(to, window_end);
        for (const char terminator : {'\n', '\r'}) {
            while (at < stop) {
                const void* found = std::memchr(at, terminator, static_cast<std::size_t>(stop - at));
                if (!found) break;
                at = static_cast<const char*>(found) + 1;
                const auto end = static_cast<std::size_t>(at - text);
                ends.push_back(end);
                if (end >= limit) return {end, window_end - end};
            }
        }
    }
    return {to, 0};
}

}  // namespace

LineReader::LineReader(ReadFn read) : read_(std::move(read)) {}

std::expected<LineReader::Got, std::string> LineReader::append_lines(std::string& out, std::vector<std::size_t>& ends,
                                                                     std::size_t limit) {
    // Finds the line ends from `from` on and keeps what is past where the
    // search stopped for later; whether a line ended.
    const auto found_lines = [&](std::size_t from, std::size_t window) {
        const std::size_t before = ends.size();
        const Stop stop = find_line_ends(out.data(), from, out.size(), window, limit, ends);
        pending_ = out.size() - stop.at;
        window_left_ = stop.window_left;
        return ends.size() > before;
    };
    for (;;) {
        // What an earlier read brought past a full text comes first.
        if (pending_ > 0 && found_lines(out.size() - pending_, window_left_)) return Got::Lines;
        if (error_ || eof_) {
            // What was collected is the stream's last line.
            const std::size_t rest = ends.empty() ? 0 : ends.back();
            if (out.size() > rest) {
                ends.push_back(out.size());
                return Got::Lines;
            }
            if (error_) return std::unexpected(*error_);
            return Got::End;
        }
        // The read goes straight into the text: no copy of the bytes, and
        // nothing written over the room it did not fill. It stops where the
        // text is full, unless a line longer than that is being collected.
        const std::size_t old = out.size();
        const std::size_t want = old < limit ? std::min(read_size, limit - old) : read_size;
        ssize_t n = 0;
        int failure = 0;
        out.resize_and_overwrite(old + want, [&](char* text, std::size_t) {
            do { n = read_(text + old, want); } while (n < 0 && errno == EINTR);
            if (n < 0) failure = errno;
            return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        });
        if (n < 0) {
            if (failure == EAGAIN || failure == EWOULDBLOCK) return Got::Wait;
            error_ = std::strerror(failure);
            continue;
        }
        if (n == 0) {
            eof_ = true;
            continue;
        }
        if (found_lines(old, buffer_size)) return Got::Lines;
    }
}

}  // namespace platform::posix
