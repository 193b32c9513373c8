// The program Restart.StartsTheSameProgramAfresh restarts: in its first life
// it opens an inheritable descriptor and asks the GTK backend to restart; in
// its second it writes to the mark file its arguments and whether that
// descriptor came along.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gtk_backend.hpp"

int main(int argc, char** argv) {
    const char* mark = std::getenv("CV_RESTART_MARK");
    if (!mark) {
        std::fputs("CV_RESTART_MARK is not set\n", stderr);
        return 2;
    }
    if (const char* again = std::getenv("CV_RESTART_FD")) {
        const int fd = std::atoi(again);
        const bool closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        std::ofstream out(mark);
        out << "restarted with";
        for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
        out << (closed ? ", descriptor closed" : ", descriptor leaked");
        std::puts("second life");
        return 0;
    }
    int fds[2];
    if (pipe(fds) != 0) return 3;  // deliberately inheritable
    setenv("CV_RESTART_FD", std::to_string(fds[0]).c_str(), 1);
    auto backend = platform::gtk::GtkBackend::create();
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return 4;
    }
    std::puts("first life");
    std::fflush(stdout);
    (*backend)->restart();
    return 5;  // restart returns only when it failed
}
