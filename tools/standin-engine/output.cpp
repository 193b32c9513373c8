/*
 * Both line writers funnel into one helper that finishes a whole line before another thread may
 * start one, while printable() is a separate filter that say() and log() do not apply themselves.
 */
#include "output.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace murk {
namespace {

std::mutex output_lock;

void write_all(int fd, std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard guard(output_lock);
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so `done` carries the offset and the lock stays
        // held for the rest.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the reader is gone; nobody is left to tell
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void say(std::string_view line) { write_all(STDOUT_FILENO, line); }

void log(std::string_view message) {
    std::string text = "murk: ";
    text.append(message);
    write_all(STDERR_FILENO, text);
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit)) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and UTF-8 text would
        // turn into "?".
        auto byte = static_cast<unsigned char>(c);
        out.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }
    if (text.size() > limit) out.append("...");
    return out;
}

}  // namespace murk
