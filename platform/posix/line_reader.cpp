#include "line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::posix {

LineReader::LineReader(ReadFn read) : read_(std::move(read)) {}

std::expected<std::optional<std::string>, std::string> LineReader::next() {
    std::string line;
    for (;;) {
        if (error_) {
            if (!line.empty()) return line;
            return std::unexpected(*error_);
        }
        if (pos_ == end_) {
            if (eof_) break;
            ssize_t n;
            do {
                n = read_(buf_, buffer_size);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                error_ = std::strerror(errno);
                continue;
            }
            if (n == 0) {
                eof_ = true;
                break;
            }
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const char* first = buf_ + pos_;
        const std::size_t avail = end_ - pos_;
        const void* term = std::memchr(first, '\n', avail);
        if (!term) term = std::memchr(first, '\r', avail);
        if (term) {
            const std::size_t take = static_cast<const char*>(term) - first + 1;
            line.append(first, take);
            pos_ += take;
            return line;
        }
        line.append(first, avail);
        pos_ = end_;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace platform::posix
