// Starting a program under test: the test's own environment with some variables set, and the
// child's standard streams on descriptors the test chose.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace cvtest {

using EnvSet = std::vector<std::pair<std::string, std::string>>;

/// This process's environment without the variables that `set` names or whose names begin with
/// `drop_prefix` (when it is not empty), then `set`: a variable set replaces an inherited one, so a
/// child reading either sees the value the test gave.
inline std::vector<std::string> environment_with(const EnvSet& set, std::string_view drop_prefix = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool dropped = !drop_prefix.empty() && name.starts_with(drop_prefix);
        for (const auto& kv : set) dropped = dropped || name == kv.first;
        if (!dropped) env.emplace_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

/// Starts `argv` (`argv[0]` the program's path) with `env`, its standard input, output and error
/// copied from `streams` (-1 leaves one inherited). The child's pid, or -1 with errno set.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, std::array<int, 3> streams) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0) posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

}  // namespace cvtest
