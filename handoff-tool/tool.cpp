#include "tool.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>

#include <cerrno>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "cloud/open_store.hpp"
#include "codec.hpp"
#include "operations.hpp"
#include "platform/os.hpp"
#include "wire.hpp"

namespace handoff {
namespace {

Reply badRequest() { return failure("bad_request"); }

const std::string* textField(const Request& request, std::string_view key) {
    auto it = request.find(key);
    if (it == request.end() || it->second.type != RequestField::Type::Text) return nullptr;
    return &it->second.text;
}

std::int64_t integerField(const Request& request, std::string_view key, std::int64_t fallback) {
    auto it = request.find(key);
    if (it == request.end() || !it->second.integer) return fallback;
    return *it->second.integer;
}

// Waits until `fd`, which a caller handed over in non-blocking mode, is ready for `events`; false
// when it cannot be waited on.
bool waitUntilReady(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// A reply that did not fit in memory goes through a roomier pipe: the caller is woken once a
// pipeful, and a pipe of a megabyte instead of the usual 64 KiB wakes it a sixteenth as often. The
// pipe is only grown, never shrunk; where the system refuses (not a pipe, or past the user's
// allowance), it stays as it was.
void roomierPipeFor(const Answer& reply, int output) {
    constexpr int kLongReplyPipeBytes = 1 << 20;
    if (!reply.projects || !reply.projects->texts().usesFile()) return;
    const int size = ::fcntl(output, F_GETPIPE_SZ);
    if (size >= 0 && size < kLongReplyPipeBytes) (void)::fcntl(output, F_SETPIPE_SZ, kLongReplyPipeBytes);
}

// Lines of standard input, of any length, without their terminators ("\n" or "\r\n"); a last line
// without a line feed is still a line.
class LineReader {
public:
    /// `beforeReading` is called before every read of the input.
    LineReader(int fd, std::function<void()> beforeReading) : fd_(fd), beforeReading_(std::move(beforeReading)) {}

    std::optional<std::string> next() {
        for (;;) {
            const std::size_t newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                std::size_t end = newline;
                if (end > start_ && buffer_[end - 1] == '\r') --end;
                std::string line = buffer_.substr(start_, end - start_);
                start_ = scanned_ = newline + 1;
                return line;
            }
            scanned_ = buffer_.size();
            if (ended_) {
                if (start_ == buffer_.size()) return std::nullopt;
                std::string line = buffer_.substr(start_);
                start_ = scanned_ = buffer_.size();
                return line;
            }
            fill();
        }
    }

private:
    void fill() {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        beforeReading_();
        constexpr std::size_t kChunk = 1 << 16;
        const std::size_t used = buffer_.size();
        buffer_.resize(used + kChunk);
        ssize_t n;
        for (;;) {
            n = ::read(fd_, buffer_.data() + used, kChunk);
            if (n >= 0) break;
            if (errno == EINTR) continue;
            // A caller may hand over its input in non-blocking mode: nothing to read yet is not the end.
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitUntilReady(fd_, POLLIN)) break;
        }
        buffer_.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
        // A read error ends the input like its end does: nothing more can be read.
        if (n <= 0) ended_ = true;
    }

    int fd_;
    std::function<void()> beforeReading_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

// Nothing at all is written on standard error, whatever a library means to say there (libpq writes
// some warnings straight to it): descriptor 2 is /dev/null. A descriptor below it that the caller
// left closed is taken too, so that no file or connection opened later lands there.
void silenceStandardError() {
    int null = ::open("/dev/null", O_RDWR);
    while (null >= 0 && null < STDERR_FILENO) null = ::open("/dev/null", O_RDWR);
    if (null > STDERR_FILENO) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
}

// The tool must answer every request: a failure of the tool itself (memory) is a reply too.
Answer answer(const ToolState& state, std::string_view text) {
    try {
        return handleLine(state, text);
    } catch (const std::exception&) { return failure("failed"); }
}

// A reply of many records fills a few megabytes of heap, page by page; a page fault costs more
// than writing the page (on a virtual machine, many times more).
void prepareHeap() {
    // Requests are served on a thread of their own, whose heap would be an arena that grows a page
    // at a time, a system call each: a reply of many records takes hundreds. The process's main
    // heap grows in larger steps, and the thread is the only one that allocates much.
    ::mallopt(M_ARENA_MAX, 1);
    // The heap's first megabytes come in large pages, a fault each instead of one every 4 KiB:
    // a block as large is taken from the heap, marked, and given back. Blocks up to twice its size
    // come from the heap too, and the heap keeps as much when they are freed, so that the marked
    // pages are the ones used again.
    constexpr std::size_t kLargePageHeap = std::size_t{4} << 20;
    ::mallopt(M_MMAP_THRESHOLD, 2 * kLargePageHeap);
    ::mallopt(M_TRIM_THRESHOLD, 2 * kLargePageHeap);
    // The heap grows from its top: a block begins just above the program's own blocks, most likely
    // some way past the boundary of a large page, and the small pages below the next boundary
    // would be the ones the requests use first. The heap up to that boundary is taken for good
    // instead (address space, and a page: its own pages are never written), so that the block
    // begins on it. Where the top is shows a smaller block taken and given back, whose end (where
    // the heap writes) stays below that boundary: a page written in a large page's place before it
    // is marked keeps that place in small pages. The sizes follow glibc's heap: a block of n bytes
    // takes n + 8 rounded up to 16.
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    constexpr std::uintptr_t kProbe = std::uintptr_t{64} << 10;
    if (void* probe = std::malloc(kProbe)) {
        const auto at = reinterpret_cast<std::uintptr_t>(probe);
        std::free(probe);
        std::uintptr_t gap = (kLargePage - at % kLargePage) % kLargePage;
        if (gap < kProbe + 32) gap += kLargePage;
        [[maybe_unused]] static void* volatile kept = nullptr;
        kept = std::malloc(gap - 8);
    }
    void* block = std::malloc(kLargePageHeap);
    if (!block) return;
    platform::os::prefer_large_pages(block, kLargePageHeap);
    std::free(block);
}

}  // namespace

std::string chooseContainer(const InfoStrings& info) {
    if (auto configured = infoString(info, "ClipvaneSyncContainer")) return *configured;
    if (auto identifier = infoString(info, "CFBundleIdentifier");
        identifier && identifier->find(".dev.") != std::string::npos) {
        return "iCloud.com.orvento.clipvane.dev";
    }
    return "iCloud.com.orvento.clipvane";
}

Answer handleLine(const ToolState& state, std::string_view text) {
    const auto request = parseRequestObject(text);
    if (!request || request->empty()) return badRequest();
    const std::string* op = textField(*request, "op");
    if (!op) return badRequest();

    if (*op == "status") return status(state);
    if (*op == "fetch") return fetch(state);

    const bool marks = *op == "claim" || *op == "release" || *op == "done";
    if (!marks && *op != "send") return failure("unknown_op");

    const std::string* record = textField(*request, "record");
    if (!record || record->empty()) return badRequest();

    if (marks) {
        const std::string* given = textField(*request, "openedOn");
        const std::string openedOn = given ? *given : "a Mac";
        if (*op == "claim") return claim(state, *record, openedOn);
        if (*op == "release") return release(state, *record, openedOn);
        return done(state, *record, openedOn);
    }

    const std::string* doc = textField(*request, "doc");
    if (!doc) return badRequest();
    auto document = decodeBase64(*doc);
    if (!document || document->size() > kMaxDocumentBytes) return badRequest();
    return send(state, *record, std::move(*document), integerField(*request, "minReader", 1),
                integerField(*request, "schemaVersion", 1));
}

// All of `text` on `output`; false when the caller has gone away. A caller that is only slow to
// read is waited for, so that a line once begun is always finished.
bool writeAll(int output, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(output, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilReady(output, POLLOUT)) continue;
        return false;
    }
    return true;
}

// The replies of line mode. Those to requests that came together go out together, so that the caller
// is woken once for them instead of once a reply: a short reply waits while the tool serves the
// requests that are already here, until a few have gathered or it is about to read more input. A
// synchronous caller, which sends its next request only after the reply, gets each at once.
class Replies {
public:
    explicit Replies(int output) : output_(output) {}
    Replies(const Replies&) = delete;
    Replies& operator=(const Replies&) = delete;

    void send(const Answer& reply) {
        // A reply that lists projects runs to megabytes: it goes at once, after those held.
        if (!reply.projects) {
            try {
                if (auto line = serializeReply(reply, 1)) {
                    // Room first, so that the line goes in whole or not at all.
                    held_.reserve(held_.size() + line->size() + 1);
                    held_.append(*line).push_back('\n');
                    if (++count_ == kMostHeld) flush();
                    return;
                }
            } catch (const std::bad_alloc&) {
                // Written below, where memory that runs out still leaves a reply.
            }
        }
        flush();
        writeReply(reply, output_);
    }
    void flush() {
        // When the caller has gone away there is nobody to tell: the outcome is ignored.
        if (!held_.empty()) (void)writeAll(output_, held_);
        held_.clear();
        count_ = 0;
    }

private:
    static constexpr int kMostHeld = 16;
    int output_;
    std::string held_;
    int count_ = 0;
};

void writeReply(const Answer& reply, int output) {
    // When the caller has gone away there is nobody to tell: the outcome is ignored.
    const std::function<bool(std::string_view)> write = [output](std::string_view text) {
        return writeAll(output, text);
    };
    roomierPipeFor(reply, output);
    bool written = false;
    try {
        written = streamReply(reply, write, "\n");
    } catch (const std::bad_alloc&) {
        // Memory can run out only before anything was written: the line is not begun.
    }
    if (!written) write("{\"ok\":false}\n");
}

void serveRequests(ToolState& state, int input, int output) {
    const auto& args = state.arguments;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--once") continue;
        if (i + 1 < args.size()) {
            // The operation's name goes into the request as it is, quotes and all.
            writeReply(answer(state, "{\"op\":\"" + args[i + 1] + "\"}"), output);
            state.finished.release();
            return;
        }
        break;
    }
    Replies replies(output);
    // Every reply is out before the tool reads, and may wait, for more input.
    LineReader lines(input, [&replies] { replies.flush(); });
    while (auto line = lines.next()) {
        if (line->empty()) continue;
        // Requests are nearly always valid UTF-8: only others are copied to mend them.
        replies.send(answer(state, isValidUtf8(*line) ? *line : toValidUtf8(*line)));
    }
    replies.flush();
    state.finished.release();
}

int runTool(int argc, char** argv) {
    silenceStandardError();
    prepareHeap();
    // A caller that closes its end must not kill the tool: writes then fail and are ignored.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(toValidUtf8(argv[i]));

    const std::string containerId = chooseContainer(mainBundleInfo());
    // Nothing is opened yet: the store is first touched by an operation.
    auto container = cloud::openStore(containerId);
    ToolState state(containerId, std::move(container), std::move(arguments));

    std::thread task;
    try {
        task = std::thread([&state] { serveRequests(state); });
    } catch (const std::system_error&) { serveRequests(state); }
    state.finished.acquire();
    if (task.joinable()) task.join();
    return 0;
}

}  // namespace handoff
