// The one holder of an open file descriptor: closed when its holder goes,
// handed on by moving, never copied.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

class Fd {
public:
    Fd() noexcept = default;
    /// Takes `fd` over; a negative value holds nothing.
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    /// The descriptor, or -1 when none is held.
    int get() const noexcept { return fd_; }
    /// True when a descriptor is held.
    bool ok() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return ok(); }
    /// Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    /// Closes the held descriptor and takes `fd` over.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace platform
