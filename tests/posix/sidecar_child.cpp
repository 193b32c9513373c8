// A child process for the sidecar tests. Each argument is one step, run in
// order:
//   out:TEXT / err:TEXT  write TEXT (\n \r \t \\ unescaped) in one write
//   wait                 read standard input up to a line feed or its end
//   echo                 copy standard input to standard output until its end
//   close                close standard output and standard error
//   exit:N               exit with status N
//   raise:N              kill itself with signal N
//   bigline:N            write N bytes of 'x' and a line feed, in pieces
//   flood:N              write "out I\n" and "err I\n" for I in 0..N-1
//   fill:PATH            write 1 KiB lines to a non-blocking standard output
//                        until it stays full for 200 ms, then write their count and
//                        the pipe's capacity in bytes to PATH
//   env:NAME             write every NAME=... entry of the environment, or
//                        "NAME unset"
//   args                 write argc and each argument in brackets, then exit 0
//   touch:PATH           create the file PATH
// Without an exit step the child exits with status 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

extern char** environ;

namespace {

void write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(90);
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

void write_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::_Exit(91);
    write_all(fd, text);
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) std::_Exit(92);
}

void fill(const std::string& path) {
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    long count = 0;
    while (count < 20000) {
        std::string line = std::to_string(count);
        line.resize(1023, '.');
        line += '\n';
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());  // atomic: below PIPE_BUF
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Full. Stop once it stays full; a reader that drains the pipe
            // although nobody takes its lines lets the child go on.
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) break;
            continue;
        }
        if (n != static_cast<ssize_t>(line.size())) std::_Exit(93);
        ++count;
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) & ~O_NONBLOCK);
    write_file(path, std::to_string(count) + " " + std::to_string(::fcntl(STDOUT_FILENO, F_GETPIPE_SZ)));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view step = argv[i];
        std::string_view cmd = step.substr(0, step.find(':'));
        std::string val(step.size() > cmd.size() ? step.substr(cmd.size() + 1) : "");
        if (cmd == "out") {
            write_all(STDOUT_FILENO, unescape(val));
        } else if (cmd == "err") {
            write_all(STDERR_FILENO, unescape(val));
        } else if (cmd == "wait") {
            char c;
            while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {}
        } else if (cmd == "echo") {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0)
                write_all(STDOUT_FILENO, {buf, static_cast<std::size_t>(n)});
        } else if (cmd == "close") {
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        } else if (cmd == "exit") {
            std::_Exit(std::atoi(val.c_str()));
        } else if (cmd == "raise") {
            ::kill(::getpid(), std::atoi(val.c_str()));
            ::pause();
        } else if (cmd == "bigline") {
            std::size_t left = std::strtoull(val.c_str(), nullptr, 10);
            const std::string piece(65536, 'x');
            while (left > 0) {
                std::size_t n = left < piece.size() ? left : piece.size();
                write_all(STDOUT_FILENO, std::string_view(piece).substr(0, n));
                left -= n;
            }
            write_all(STDOUT_FILENO, "\n");
        } else if (cmd == "flood") {
            long n = std::atol(val.c_str());
            for (long k = 0; k < n; ++k) {
                write_all(STDOUT_FILENO, "out " + std::to_string(k) + "\n");
                write_all(STDERR_FILENO, "err " + std::to_string(k) + "\n");
            }
        } else if (cmd == "fill") {
            fill(val);
        } else if (cmd == "env") {
            bool found = false;
            for (char** e = environ; *e; ++e) {
                std::string_view entry = *e;
                if (entry.substr(0, entry.find('=')) == val) {
                    write_all(STDOUT_FILENO, std::string(entry) + "\n");
                    found = true;
                }
            }
            if (!found) write_all(STDOUT_FILENO, val + " unset\n");
        } else if (cmd == "args") {
            write_all(STDOUT_FILENO, "argc=" + std::to_string(argc) + "\n");
            for (int k = 0; k < argc; ++k) write_all(STDOUT_FILENO, "[" + std::string(argv[k]) + "]\n");
            return 0;
        } else if (cmd == "touch") {
            write_file(val, "");
        } else {
            write_all(STDERR_FILENO, "unknown step: " + std::string(step) + "\n");
            return 2;
        }
    }
    return 0;
}
