#include "line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using platform::posix::LineReader;

namespace {

// One scripted read: bytes to hand out (in as many reads as the buffer
// needs), or a failure with an errno value.
struct Chunk {
    std::string bytes;
    int error = 0;
};

LineReader scripted(std::deque<Chunk>& chunks) {
    return LineReader([&chunks](char* buf, std::size_t len) -> ssize_t {
        if (chunks.empty()) return 0;
        Chunk& c = chunks.front();
        if (c.error != 0) {
            errno = c.error;
            chunks.pop_front();
            return -1;
        }
        std::size_t n = std::min(len, c.bytes.size());
        std::memcpy(buf, c.bytes.data(), n);
        c.bytes.erase(0, n);
        if (c.bytes.empty()) chunks.pop_front();
        return static_cast<ssize_t>(n);
    });
}

// Every line until the end of the stream or the first error, the error
// shown as "ERROR:<text>".
std::vector<std::string> lines_of(std::deque<Chunk> chunks) {
    auto reader = scripted(chunks);
    std::vector<std::string> out;
    for (;;) {
        auto line = reader.next();
        if (!line) {
            out.push_back("ERROR:" + line.error());
            break;
        }
        if (!*line) break;
        out.push_back(**line);
    }
    return out;
}

// The same, taken as the sidecar takes them: all complete lines at once,
// into one text that keeps a line being collected across calls, handing
// out the complete ones once `limit` bytes are there (or after every call).
std::vector<std::string> lines_in_bulk(std::deque<Chunk> chunks, std::size_t limit) {
    auto reader = scripted(chunks);
    std::vector<std::string> out;
    std::string text;
    std::vector<std::size_t> ends;
    auto hand_over = [&] {
        std::size_t from = 0;
        for (const std::size_t end : ends) {
            EXPECT_GT(end, from);
            out.push_back(text.substr(from, end - from));
            from = end;
        }
        text.erase(0, from);
        ends.clear();
    };
    for (;;) {
        auto got = reader.append_lines(text, ends, limit);
        if (!got) {
            hand_over();
            out.push_back("ERROR:" + got.error());
            break;
        }
        if (!*got) break;
        // Over the limit only by the last line taken.
        EXPECT_LT(ends.size() < 2 ? 0 : ends[ends.size() - 2], std::max<std::size_t>(limit, 1));
        hand_over();
    }
    EXPECT_EQ(text, "");
    return out;
}

struct Case {
    const char* name;
    std::vector<Chunk> reads;
    std::vector<std::string> lines;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string k8k(LineReader::buffer_size, 'x');

class LineSplitting : public testing::TestWithParam<Case> {};

TEST_P(LineSplitting, GivesOneLinePerTerminatorAsTheBufferHoldsThem) {
    const Case& c = GetParam();
    EXPECT_EQ(lines_of({c.reads.begin(), c.reads.end()}), c.lines);
}

TEST_P(LineSplitting, GivesTheSameLinesTakenAllAtOnce) {
    const Case& c = GetParam();
    for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, LineReader::buffer_size, std::size_t{1} << 20}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(lines_in_bulk({c.reads.begin(), c.reads.end()}, limit), c.lines);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    testing::Values(
        Case{"line_feeds", {{"a\nb\n"}}, {"a\n", "b\n"}}, Case{"empty_lines_kept", {{"\n\nx\n"}}, {"\n", "\n", "x\n"}},
        Case{"crlf_is_one_line", {{"a\r\nb\r\n"}}, {"a\r\n", "b\r\n"}},
        Case{"cr_inside_a_line_with_lf_in_buffer", {{"a\rb\n"}}, {"a\rb\n"}},
        Case{"several_crs_before_lf", {{"x\ry\rz\n"}}, {"x\ry\rz\n"}},
        Case{"cr_alone_in_buffer", {{"a\r"}, {"b\n"}}, {"a\r", "b\n"}},
        Case{"cr_then_lf_in_next_read", {{"a\r"}, {"\n"}}, {"a\r", "\n"}},
        Case{"crs_without_any_lf", {{"x\ry\rz"}}, {"x\r", "y\r", "z"}},
        Case{"cr_rule_applies_to_what_is_left", {{"a\nb\rc"}}, {"a\n", "b\r", "c"}},
        Case{"line_across_reads", {{"abc"}, {"def\n"}}, {"abcdef\n"}},
        Case{"continued_line_meets_cr_then_lf", {{"abc"}, {"d\re\n"}}, {"abcd\re\n"}},
        Case{"continued_line_meets_cr_only", {{"abc"}, {"d\re"}}, {"abcd\r", "e"}},
        Case{"last_line_without_terminator", {{"a\ntail"}}, {"a\n", "tail"}}, Case{"empty_stream", {}, {}},
        Case{"longer_than_buffer", {{std::string(20000, 'y') + "\nz\n"}}, {std::string(20000, 'y') + "\n", "z\n"}},
        Case{"full_buffer_then_cr_and_lf", {{k8k + "\ry\n"}}, {k8k + "\ry\n"}},
        Case{"cr_at_end_of_full_buffer", {{k8k.substr(1) + "\ry\n"}}, {k8k.substr(1) + "\r", "y\n"}},
        // One read that brings more than a buffer: the carriage-return rule
        // looks at one buffer's worth at a time, as if it had been read alone.
        Case{"cr_rule_per_buffer_within_one_read",
             {{k8k.substr(2) + "\ra" + "b\r\nc\n"}},
             {k8k.substr(2) + "\r", "ab\r\n", "c\n"}},
        Case{"cr_rule_in_a_later_buffer_of_one_read",
             {{k8k + k8k.substr(1) + "\r" + "d\n"}},
             {k8k + k8k.substr(1) + "\r", "d\n"}},
        Case{"interrupted_read_is_retried", {{"", EINTR}, {"a\n"}}, {"a\n"}},
        Case{"failed_read_ends_the_stream",
             {{"a\n"}, {"", EIO}, {"b\n"}},
             {"a\n", "ERROR:" + std::string(std::strerror(EIO))}},
        Case{"collected_bytes_come_before_the_error",
             {{"part"}, {"", EIO}},
             {"part", "ERROR:" + std::string(std::strerror(EIO))}}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(LineReader, ReportsTheEndAndTheErrorAgainWithoutReadingMore) {
    std::deque<Chunk> chunks{{"a"}, {"", EIO}, {"never read\n"}};
    auto reader = scripted(chunks);
    EXPECT_EQ(reader.next().value(), "a");
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_EQ(chunks.size(), 1u);

    std::deque<Chunk> done{{"x\n"}};
    auto at_end = scripted(done);
    EXPECT_EQ(at_end.next().value(), "x\n");
    EXPECT_EQ(at_end.next().value(), std::nullopt);
    EXPECT_EQ(at_end.next().value(), std::nullopt);
}

}  // namespace
