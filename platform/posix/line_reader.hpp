// Splits a byte stream into the lines the sidecar facility delivers.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::posix {

/// Reads a stream straight into the caller's text and finds the lines in it.
///
/// A line is the bytes up to and including the first line feed in the
/// buffered data or, when the buffered data holds no line feed, up to and
/// including the first carriage return. The buffered data is what one read
/// brought, looked at `buffer_size` bytes at a time as if each had come in a
/// read of its own: so what a line ends at depends on how the bytes arrived.
/// "a\rb\n" read at once is one line, "a\r" read alone is a line of its own.
/// A line longer than the buffer is collected until its terminator; the last
/// line before the end of the stream may lack one.
class LineReader {
public:
    static constexpr std::size_t buffer_size = 8 * 1024;
    /// The most one read asks for: a busy pipe is emptied in few reads, each
    /// taking the pipe's lock once.
    static constexpr std::size_t read_size = 16 * buffer_size;

    /// Fills up to `len` bytes; returns the count, 0 at the end of the
    /// stream, or -1 with `errno` set: EAGAIN when nothing can be read
    /// without waiting. EINTR is retried by the reader. It must not touch
    /// the text the reader fills.
    using ReadFn = std::function<ssize_t(char* buf, std::size_t len)>;

    enum class Got {
        Lines,  ///< at least one more line ends in `out`
        Wait,   ///< nothing to read now: wait for the stream, then ask again
        End,    ///< the stream has ended and every line was given
    };

    explicit LineReader(ReadFn read);

    /// Reads until a line ends, the read would wait, or the stream ends.
    /// What is read is appended to `out`, which holds the caller's complete
    /// lines (their ends in `ends`) followed by the rest: the caller may
    /// take complete lines away between calls, never any of the rest, which
    /// is the line being collected and, after a long line, bytes read but
    /// not yet looked at. The end of every line that ends goes to `ends`.
    /// No line that begins once `out` holds `limit` bytes is given: a read
    /// brings no more than fills `out` to that, and only a line longer than
    /// that grows it further. At the end of the stream, or when a read
    /// fails, a collected rest counts as a line first; the failure's text
    /// comes on the next call, and every call after it or the end repeats it
    /// without reading again.
    std::expected<Got, std::string> append_lines(std::string& out, std::vector<std::size_t>& ends, std::size_t limit);

private:
    ReadFn read_;
    std::size_t pending_ = 0;      // bytes at the end of the text not looked at yet
    std::size_t window_left_ = 0;  // of them, those in the buffer's worth they begin in
    bool eof_ = false;
    std::optional<std::string> error_;
};

}  // namespace platform::posix
