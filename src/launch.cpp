#include "launch.hpp"

#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace launch {

namespace {

namespace fs = std::filesystem;

// The data folder, when the platform could name one. A relative path means
// no home folder was found: writing there would land in whatever folder the
// process happens to run in.
std::optional<fs::path> data_folder(const platform::App& app) {
    const auto& data = app.paths().data;
    if (data.empty() || !data.is_absolute()) return std::nullopt;
    return data;
}

bool present(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// Creates or empties a marker; failures are ignored by design. A marker is
// a regular file: the open never waits (a named pipe without a reader would
// hold it for ever) and never follows a link, and only a regular file is
// emptied, so whatever else carries the name is left as it is.
void write_empty(const fs::path& p) {
    const platform::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd.get(), 0);
}

}  // namespace

std::string take(const platform::App& app) {
    auto folder = data_folder(app);
    if (!folder) return "";
    std::error_code ec;
    fs::create_directories(*folder, ec);
    bool launched = present(*folder / "launched");
    bool just_updated = present(*folder / "just-updated");
    fs::remove(*folder / "just-updated", ec);
    write_empty(*folder / "launched");
    if (just_updated) return "updated";
    if (!launched) return "first";
    return "";
}

void mark_updated(const platform::App& app) {
    auto folder = data_folder(app);
    if (!folder) return;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    write_empty(*folder / "just-updated");
}

}  // namespace launch
