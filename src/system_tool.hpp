// Running a system tool by its absolute path and waiting for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace system_tool {

/// Runs `program` with `args` in the shell's own environment and working
/// folder, standard input empty and standard error dropped, and waits until
/// it ends, however long that takes. Gives its standard output, of which at
/// most `keep` bytes are kept (the rest is read and dropped). A program that
/// cannot be started gives nothing, as one that printed nothing.
///
/// The wait ends when the program does: helpers it left behind holding its
/// output are not waited for; what they wrote until then is kept.
std::string run(const std::filesystem::path& program, const std::vector<std::string>& args,
                std::size_t keep = std::size_t{16} << 20);

}  // namespace system_tool
