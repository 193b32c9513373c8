#include "line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::posix {

namespace {

// The ends of the lines in what one read brought, `text[from, to)`, taken a
// buffer's worth at a time: in each, every line feed ends a line, and past
// the last of them every carriage return does. What follows the last
// terminator of a buffer's worth runs on into the next.
void find_line_ends(const char* text, std::size_t from, std::size_t to, std::vector<std::size_t>& ends) {
    for (std::size_t window = from; window < to; window += LineReader::buffer_size) {
        const char* at = text + window;
        const char* const stop = text + std::min(to, window + LineReader::buffer_size);
        while (at < stop) {
            const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(stop - at));
            if (!lf) break;
            at = static_cast<const char*>(lf) + 1;
            ends.push_back(static_cast<std::size_t>(at - text));
        }
        while (at < stop) {
            const void* cr = std::memchr(at, '\r', static_cast<std::size_t>(stop - at));
            if (!cr) break;
            at = static_cast<const char*>(cr) + 1;
            ends.push_back(static_cast<std::size_t>(at - text));
        }
    }
}

}  // namespace

LineReader::LineReader(ReadFn read) : read_(std::move(read)) {}

std::expected<LineReader::Got, std::string> LineReader::append_lines(std::string& out, std::vector<std::size_t>& ends,
                                                                     std::size_t limit) {
    for (;;) {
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
        // nothing written over the room it did not fill.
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
        const std::size_t before = ends.size();
        find_line_ends(out.data(), old, out.size(), ends);
        if (ends.size() > before) return Got::Lines;
    }
}

}  // namespace platform::posix
