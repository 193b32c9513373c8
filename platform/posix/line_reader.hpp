// Splits a byte stream into the lines the sidecar facility delivers.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
///
/// One read may fetch several buffers' worth at once (`read_size`): those
/// bytes are taken `buffer_size` at a time, as if each had come in a read of
/// its own, so the lines are the same as with reads of `buffer_size`. A
/// busy pipe is emptied in fewer reads, each taking the pipe's lock once.
class LineReader {
public:
    static constexpr std::size_t buffer_size = 8 * 1024;
    static constexpr std::size_t read_size = 16 * buffer_size;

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

    /// As `append_line`, and then every further line already complete in
    /// what the last read brought, without reading again, until `out` holds
    /// `limit` bytes or more; the end of each line in `out` goes to `ends`.
    /// The lines are the ones `append_line` would give one by one, but they
    /// go into `out` with one copy per buffer's worth, not one per line.
    std::expected<bool, std::string> append_lines(std::string& out, std::vector<std::size_t>& ends, std::size_t limit);

private:
    ReadFn read_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;     // of the buffer's worth being taken
    std::size_t filled_ = 0;  // bytes the last read brought
    bool eof_ = false;
    std::optional<std::string> error_;
};

}  // namespace platform::posix
