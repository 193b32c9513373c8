/*
 * Builds the inputs the release tests need and runs a script from the source tree through the
 * shell. Arguments and paths are quoted one by one, so spaces and quotes reach the script
 * unchanged. Output goes through a temporary log that is read back before its folder goes away.
 */
#include "scripts.hpp"

#include "support.hpp"

namespace cvtest {

ScriptRun run_script(const std::string& name, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    TempDir log;
    std::string cmd = "env";
    for (const auto& [k, v] : env)  // env takes its unsets before its settings
        if (v.empty()) cmd += " -u " + q(k);
    for (const auto& [k, v] : env)
        if (!v.empty()) cmd += " " + q(k + "=" + v);
    cmd += " " + q(std::string(CV_SOURCE_DIR) + "/scripts/" + name);
    for (const auto& a : args) cmd += " " + q(a);
    // Empty input keeps a script that prompts from waiting forever; 2>&1 must follow the file
    // redirection to land in the same log.
    cmd += " </dev/null >" + q((log / "out").string()) + " 2>&1";
    ScriptRun r;
    r.status = sh(cmd);
    r.output = read_file(log / "out");
    return r;
}

fs::path prebuilt_build(const fs::path& where, const fs::path& shell) {
    fs::create_directories(where / "bin");
    fs::create_symlink(shell, where / "bin/murk-engine-app");
    fs::create_symlink(CV_RELEASE_TOOL, where / "bin/cv-release");
    return where;
}

fs::path fake_engine(const fs::path& dir) {
    fs::path p = dir / "murk";
    write_file(p, "#!/bin/sh\necho 'the maker engine'\n");
    fs::permissions(p, fs::perms(0755));
    return p;
}

}  // namespace cvtest
