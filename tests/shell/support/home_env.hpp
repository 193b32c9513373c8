// Points HOME and XDG_DATA_HOME at a throwaway folder for one test and puts
// the old values back afterwards, so no test can reach the real home folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

class HomeEnv {
public:
    /// HOME = `home`; XDG_DATA_HOME = `data`, or `home`/.local/share when empty.
    explicit HomeEnv(const std::filesystem::path& home, const std::filesystem::path& data = {})
        : old_home_(get("HOME")), old_data_(get("XDG_DATA_HOME")) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (data.empty() ? home / ".local" / "share" : data).c_str(), 1);
    }
    ~HomeEnv() {
        put("HOME", old_home_);
        put("XDG_DATA_HOME", old_data_);
    }
    HomeEnv(const HomeEnv&) = delete;
    HomeEnv& operator=(const HomeEnv&) = delete;

    /// Sets HOME to `value`, or unsets it.
    static void home(const std::optional<std::string>& value) { put("HOME", value); }

private:
    static std::optional<std::string> get(const char* name) {
        const char* v = ::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
        if (v) ::setenv(name, v->c_str(), 1);
        else ::unsetenv(name);
    }
    std::optional<std::string> old_home_, old_data_;
};
