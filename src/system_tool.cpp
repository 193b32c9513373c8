/*
 * Describes a process with null input and error streams and returns only its captured output, so
 * callers never see the exit status.
 */
#include "system_tool.hpp"

#include "platform/process.hpp"

namespace system_tool {

std::string run(const std::filesystem::path& program, const std::vector<std::string>& args, std::size_t keep) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.in = platform::Stdio::Null;
    spec.err = platform::Stdio::Null;
    return platform::output_of(std::move(spec), keep);
}

}  // namespace system_tool
