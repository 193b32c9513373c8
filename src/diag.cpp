#include "diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace diag {

namespace {
std::mutex sink_mutex;
std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> s;
    return s;
}
}  // namespace

void write(std::string_view text) {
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
