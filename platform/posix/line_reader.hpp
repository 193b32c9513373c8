// Splits a byte stream into the lines the sidecar facility delivers.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace platform::posix {

/// Reads a stream through a fixed buffer and hands out one line at a time.
///
/// A line is the bytes up to and including the first line feed in the
/// buffered data or, when the buffered data holds no line feed, up to and
/// including the first carriage return. Only the bytes still in the buffer
/// are searched, so what a line ends at depends on how the bytes arrived:
/// "a\rb\n" read at once is one line, "a\r" read alone is a line of its own.
/// A line longer than the buffer is collected until its terminator; the last
/// line before the end of the stream may lack one.
class LineReader {
public:
    static constexpr std::size_t buffer_size = 8 * 1024;

    /// Fills up to `len` bytes; returns the count, 0 at the end of the
    /// stream, or -1 with `errno` set. EINTR is retried by the reader.
    using ReadFn = std::function<ssize_t(char* buf, std::size_t len)>;

    explicit LineReader(ReadFn read);

    /// The next line; nullopt at the end of the stream; an error text when a
    /// read failed. Bytes collected before a failed read come out as a line
    /// first; the error follows on the next call, and every call after an
    /// error or the end repeats it without reading again.
    std::expected<std::optional<std::string>, std::string> next();

    /// The next line appended to `out` (which may hold earlier lines): true
    /// when one was, false at the end of the stream, an error text as `next`
    /// gives it. A line still being collected is already in `out` while a
    /// read for its rest runs.
    std::expected<bool, std::string> append_line(std::string& out);

private:
    ReadFn read_;
    char buf_[buffer_size];
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    std::optional<std::string> error_;
};

}  // namespace platform::posix
