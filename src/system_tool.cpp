#include "system_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/os.hpp"

extern char** environ;

namespace system_tool {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

enum class Read { Data, End, Again };

Read read_some(int fd, std::string& out, std::size_t keep) {
    std::array<char, 16384> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            const auto room = keep > out.size() ? keep - out.size() : 0;
            out.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
            return Read::Data;
        }
        if (n == 0) return Read::End;
        if (errno == EINTR) continue;
        return errno == EAGAIN ? Read::Again : Read::End;
    }
}

}  // namespace

std::string run(const std::filesystem::path& program, const std::vector<std::string>& args, std::size_t keep) {
    int fds[2];
    if (platform::os::cloexec_pipe(fds) != 0) return {};
    Fd out(fds[0]), write_end(fds[1]);

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_text{program.native()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) return {};
    write_end.reset();

    std::string text;
    // The process descriptor says when the program itself has ended, so a
    // helper that inherited its output cannot keep us waiting.
    Fd exited(platform::os::process_exit_descriptor(pid));
    bool reading = true;
    while (reading) {
        std::array<pollfd, 2> p{{{out.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}}};
        const int r = ::poll(p.data(), exited.get() >= 0 ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents != 0 && read_some(out.get(), text, keep) == Read::End) reading = false;
        if (reading && exited.get() >= 0 && p[1].revents != 0) {
            // Ended: take what it left in the pipe, without waiting for more.
            ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
            while (read_some(out.get(), text, keep) == Read::Data) {}
            reading = false;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return text;
}

}  // namespace system_tool
