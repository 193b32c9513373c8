// The window-state facility: geometry and flags per window label, kept in
// ".window-state.json" in the application's configuration folder.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/window.hpp"

namespace platform {

namespace state_flags {
inline constexpr unsigned size = 1u << 0;
inline constexpr unsigned position = 1u << 1;
inline constexpr unsigned maximized = 1u << 2;
inline constexpr unsigned visible = 1u << 3;
inline constexpr unsigned decorations = 1u << 4;
inline constexpr unsigned fullscreen = 1u << 5;
inline constexpr unsigned all = 0x3f;
}  // namespace state_flags

inline constexpr const char* window_state_file_name = ".window-state.json";

class WindowStateStore {
public:
    explicit WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {}

    /// Applies the saved state of `window`'s label; an error when none is
    /// saved or the file cannot be read.
    std::expected<void, std::string> restore(const Window& window, unsigned flags);
    /// Records the window's current state and writes the file (atomically).
    std::expected<void, std::string> save(const Window& window);

private:
    std::expected<std::map<std::string, WindowGeometry>, std::string> load() const;
    std::filesystem::path file_;
    std::mutex mutex_;
};

}  // namespace platform
