// Running the real clipvane-sync binary: a private temporary folder, the tool as a child process
// with piped standard streams, and a whole run with given input.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace handoff_test {

// "prefix" followed by n in decimal (built by appending: g++ 12 warns falsely on "lit" + to_string
// at -O3).
inline std::string numbered(std::string prefix, long n) {
    prefix += std::to_string(n);
    return prefix;
}

/// A "claim" and a "release" of `record` from one Mac, as two request lines.
inline std::string claimThenRelease(const std::string& record) {
    std::string lines;
    for (const char* op : {"claim", "release"}) {
        lines += R"({"op":")";
        lines += op;
        lines += R"(","record":")" + record +
                 R"(","openedOn":"Bench Mac"})"
                 "\n";
    }
    return lines;
}

/// The clipvane-sync executable built with the tests.
std::filesystem::path toolPath();

using cv_testing::TempDir;

/// The environment of a tool run: HOME and the store file inside `folder`.
std::map<std::string, std::string> toolEnvironment(const std::filesystem::path& folder);

/// How the tool's standard input and output reach it; standard error is always a pipe of its own.
enum class Streams {
    /// A pipe each, in blocking mode.
    Pipes,
    /// Standard input's pipe in non-blocking mode, as some callers leave it.
    NonBlockingInput,
    /// Standard output's pipe in non-blocking mode.
    NonBlockingOutput,
    /// One non-blocking socket for both, as a caller with a socket pair hands it over.
    NonBlockingSocket,
};

/// A running tool with its standard input, output and error piped to the test.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::filesystem::path& executable = toolPath(), Streams streams = Streams::Pipes);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    /// False when the tool no longer reads its input.
    bool write(std::string_view data);
    void closeInput();
    /// The next line of standard output without its line feed; none at its end or after 60 s.
    std::optional<std::string> readLine();
    /// The same into `line`, whose room is used again; false where the other gives none.
    bool readLine(std::string& line);
    /// Everything left on standard output and standard error, then the exit status (the signal
    /// number negated when a signal ended it).
    int finish(std::string* out = nullptr, std::string* err = nullptr);
    /// As finish, without closing standard input first.
    int collect(std::string* out = nullptr, std::string* err = nullptr);
    void kill();
    /// Waits until one of the tool's threads is blocked in poll while at least `unread` bytes of its
    /// output wait for the test (true), or the tool has ended (false); at most 60 s.
    bool waitUntilPolling(std::size_t unread = 0) const;
    pid_t pid() const { return pid_; }

private:
    std::size_t unreadOutput() const;

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_;
    std::size_t taken_ = 0;  // bytes at the front of pending_ already handed out as lines
    bool reaped_ = false;
    int status_ = 0;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;
    /// The lines of `out`.
    std::vector<std::string> lines() const;
};

/// Runs the tool with `input` on its standard input (closed at its end).
RunResult runTool(const std::vector<std::string>& args, std::string_view input,
                  const std::map<std::string, std::string>& env, const std::filesystem::path& executable = toolPath());

}  // namespace handoff_test
