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
// shown as "ERROR:<text>". The lines are taken as the sidecar takes them:
// into one text that keeps a line being collected across calls; the
// complete ones are handed over after every call, or only once the text
// holds `keep` bytes (so later reads land behind lines still there). A
// read brings no more than takes the text to `limit` bytes.
std::vector<std::string> lines_of(std::deque<Chunk> chunks, std::size_t keep = 0,
                                  std::size_t limit = 4 * LineReader::read_size) {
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
        if (*got == LineReader::Got::End) break;
        if (*got == LineReader::Got::Wait || text.size() >= keep) hand_over();
    }
    hand_over();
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
    for (const std::size_t keep : {std::size_t{0}, std::size_t{3}, LineReader::buffer_size, std::size_t{1} << 20}) {
        SCOPED_TRACE(keep);
        EXPECT_EQ(lines_of({c.reads.begin(), c.reads.end()}, keep), c.lines);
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
        // Many reads' worth before its end: collected across all of them.
        Case{"longer_than_several_reads",
             {{std::string(3 * LineReader::read_size + 5, 'y') + "\nz"}},
             {std::string(3 * LineReader::read_size + 5, 'y') + "\n", "z"}},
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
        Case{"a_wait_keeps_the_line_being_collected", {{"ab"}, {"", EAGAIN}, {"c\n"}}, {"abc\n"}},
        Case{"a_wait_after_a_cr_leaves_it_a_line", {{"a\r"}, {"", EAGAIN}, {"\n"}}, {"a\r", "\n"}},
        Case{"failed_read_ends_the_stream",
             {{"a\n"}, {"", EIO}, {"b\n"}},
             {"a\n", "ERROR:" + std::string(std::strerror(EIO))}},
        Case{"collected_bytes_come_before_the_error",
             {{"part"}, {"", EIO}},
             {"part", "ERROR:" + std::string(std::strerror(EIO))}}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(LineReader, NoLineBeginsPastTheLimitNotEvenAfterALongerOne) {
    // Short lines, one longer than the limit, short ones again, and a last
    // one without a terminator: all in the pipe at once.
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) lines.push_back("line " + std::to_string(100 + i) + "\n");
    lines.push_back(std::string(300, 'y') + "\n");
    for (int i = 0; i < 20; ++i) lines.push_back("more " + std::to_string(100 + i) + "\n");
    lines.push_back("last");
    std::string stream;
    for (const auto& line : lines) stream += line;
    std::deque<Chunk> chunks{{stream}};
    auto reader = scripted(chunks);
    std::string text;
    std::vector<std::size_t> ends;
    std::vector<std::string> got;
    for (;;) {
        auto r = reader.append_lines(text, ends, 100);
        ASSERT_TRUE(r.has_value());
        if (*r == LineReader::Got::End) break;
        std::size_t from = 0;
        for (const std::size_t end : ends) {
            EXPECT_LT(from, 100u) << "a line begins past the limit";
            got.push_back(text.substr(from, end - from));
            from = end;
        }
        text.erase(0, from);
        ends.clear();
    }
    EXPECT_EQ(got, lines);
}

TEST(LineReader, WhatIsLeftPastTheLimitFollowsTheSameRules) {
    // A line longer than the limit of 4 ends in the read that brings the
    // rest, so the rest waits past the limit; the carriage-return rule then
    // holds for it as if it had been taken with the long line.
    const struct {
        std::string stream;
        std::vector<std::string> lines;
    } cases[] = {
        {"aaaaaa\nb\rc\n", {"aaaaaa\n", "b\rc\n"}},
        {"aaaaaa\rb\rc", {"aaaaaa\r", "b\r", "c"}},
        {"aaaaaa\nb\nc\rd", {"aaaaaa\n", "b\n", "c\r", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        EXPECT_EQ(lines_of({{c.stream}}, 0, 4), c.lines);
    }
}

TEST(LineReader, ReportsTheEndAndTheErrorAgainWithoutReadingMore) {
    using Got = LineReader::Got;
    std::deque<Chunk> chunks{{"a"}, {"", EIO}, {"never read\n"}};
    auto reader = scripted(chunks);
    std::string text;
    std::vector<std::size_t> ends;
    EXPECT_EQ(reader.append_lines(text, ends, 64), Got::Lines);
    EXPECT_EQ(text, "a");
    EXPECT_EQ(ends, std::vector<std::size_t>{1});
    for (int i = 0; i < 2; ++i) EXPECT_EQ(reader.append_lines(text, ends, 64).error(), std::strerror(EIO));
    EXPECT_EQ(chunks.size(), 1u);
    EXPECT_EQ(text, "a");

    std::deque<Chunk> done{{"x\n"}};
    auto at_end = scripted(done);
    text.clear();
    ends.clear();
    EXPECT_EQ(at_end.append_lines(text, ends, 64), Got::Lines);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(at_end.append_lines(text, ends, 64), Got::End);
    EXPECT_EQ(text, "x\n");
    EXPECT_EQ(ends, std::vector<std::size_t>{2});
}

}  // namespace
