// Running system tools: what they print, what cannot start, and helpers left
// holding their output.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/shell_fixture.hpp"
#include "system_tool.hpp"

namespace {

TEST(SystemTool, GivesStandardOutputOnlyAndNothingForAMissingProgram) {
    TempDir dir;
    write_script(dir.path() / "tool", "printf '%s|' \"$@\"; echo noise >&2; read x && echo \"stdin:$x\"; exit 3\n");
    EXPECT_EQ(system_tool::run(dir.path() / "tool", {"a b", "", "c"}), "a b||c|");
    EXPECT_EQ(system_tool::run(dir.path() / "missing", {}), "");
    EXPECT_EQ(system_tool::run(dir.path(), {}), "");
}

TEST(SystemTool, KeepsAtMostTheLimitAndReadsTheRest) {
    TempDir dir;
    write_script(dir.path() / "tool", "head -c 300000 /dev/zero | tr '\\0' x\n");
    EXPECT_EQ(system_tool::run(dir.path() / "tool", {}, 1000), std::string(1000, 'x'));
}

TEST(SystemTool, AHelperHoldingTheOutputIsNotWaitedFor) {
    TempDir dir;
    // The helper keeps the output pipe open far longer than any test runs.
    const auto pid_file = dir.path() / "helper.pid";
    write_script(dir.path() / "tool",
                 "echo before; (exec sleep 600; echo late) & echo $! > '" + pid_file.string() + "'; echo after\n");
    EXPECT_EQ(system_tool::run(dir.path() / "tool", {}), "before\nafter\n");
    std::ifstream in(pid_file);
    pid_t helper = 0;
    ASSERT_TRUE(in >> helper);
    EXPECT_EQ(::kill(helper, 0), 0) << "the helper was still running";
    ::kill(helper, SIGKILL);
}

}  // namespace
