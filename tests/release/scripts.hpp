// Running scripts/bundle and scripts/release from tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace cvtest {

namespace fs = std::filesystem;

struct ScriptRun {
    int status = -1;
    std::string output;  ///< standard output and error together
};

/// Runs scripts/<name> of the source tree with `args`; each pair of `env`
/// sets a variable, or unsets it when its value is empty.
ScriptRun run_script(const std::string& name, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {});

/// A build folder as the scripts expect it (bin/murk-engine-app,
/// bin/cv-release), its shell being `shell`.
fs::path prebuilt_build(const fs::path& where, const fs::path& shell);

/// A small executable that stands for the maker's engine.
fs::path fake_engine(const fs::path& dir);

}  // namespace cvtest
