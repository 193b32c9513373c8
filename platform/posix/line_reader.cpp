#include "line_reader.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::posix {

LineReader::LineReader(ReadFn read) : read_(std::move(read)), buf_(std::make_unique<char[]>(read_size)) {}

std::expected<std::optional<std::string>, std::string> LineReader::next() {
    std::string line;
    auto got = append_line(line);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::nullopt;
    return line;
}

std::expected<bool, std::string> LineReader::append_line(std::string& out) {
    bool collected = false;
    for (;;) {
        if (error_) {
            if (collected) return true;
            return std::unexpected(*error_);
        }
        if (pos_ == end_ && end_ < filled_) {
            // The next buffer's worth of what the last read brought.
            end_ = std::min(filled_, end_ + buffer_size);
        } else if (pos_ == end_) {
            if (eof_) break;
            ssize_t n;
            do { n = read_(buf_.get(), read_size); } while (n < 0 && errno == EINTR);
            if (n < 0) {
                error_ = std::strerror(errno);
                continue;
            }
            if (n == 0) {
                eof_ = true;
                break;
            }
            pos_ = 0;
            filled_ = static_cast<std::size_t>(n);
            end_ = std::min(filled_, buffer_size);
        }
        const char* first = buf_.get() + pos_;
        const std::size_t avail = end_ - pos_;
        const void* term = std::memchr(first, '\n', avail);
        if (!term) term = std::memchr(first, '\r', avail);
        if (term) {
            const std::size_t take = static_cast<const char*>(term) - first + 1;
            out.append(first, take);
            pos_ += take;
            return true;
        }
        out.append(first, avail);
        collected = collected || avail > 0;
        pos_ = end_;
    }
    return collected;
}

std::expected<bool, std::string> LineReader::append_lines(std::string& out, std::vector<std::size_t>& ends,
                                                          std::size_t limit) {
    auto first = append_line(out);
    if (!first || !*first) return first;
    ends.push_back(out.size());
    // Only what is in the buffer already: a read could wait for the child
    // while the complete lines stay unsent.
    while (out.size() < limit && !error_) {
        if (pos_ == end_) {
            if (end_ == filled_) break;
            end_ = std::min(filled_, end_ + buffer_size);
        }
        const char* const base = buf_.get() + pos_;
        const char* const stop = buf_.get() + end_;
        const std::size_t start = out.size();
        // Line feeds first: while one is left in this buffer's worth, a
        // carriage return ends no line.
        const char* at = base;
        while (at < stop && start + static_cast<std::size_t>(at - base) < limit) {
            const void* lf = std::memchr(at, '\n', static_cast<std::size_t>(stop - at));
            if (!lf) break;
            at = static_cast<const char*>(lf) + 1;
            ends.push_back(start + static_cast<std::size_t>(at - base));
        }
        // Past the last line feed, each carriage return ends a line.
        while (at < stop && start + static_cast<std::size_t>(at - base) < limit) {
            const void* cr = std::memchr(at, '\r', static_cast<std::size_t>(stop - at));
            if (!cr) break;
            at = static_cast<const char*>(cr) + 1;
            ends.push_back(start + static_cast<std::size_t>(at - base));
        }
        out.append(base, static_cast<std::size_t>(at - base));
        pos_ += static_cast<std::size_t>(at - base);
        // The rest of this buffer's worth begins a line that a read completes.
        if (pos_ != end_) break;
    }
    return true;
}

}  // namespace platform::posix
