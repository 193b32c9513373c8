// Update archives come from the network; extraction runs only after the
// signature check, but must hold even for an archive that passed it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "check.hpp"
#include "install.hpp"

namespace fs = std::filesystem;
using namespace platform::updater::detail;

namespace {
// box/ holds only root/; anything else in box/ after an extraction escaped.
const fs::path& box() {
    static const fs::path b = [] {
        auto p = fs::temp_directory_path() / ("cv-fuzz-archive-" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return b;
}

// Archives may leave folders without permissions; give them back so the
// tree can be inspected and removed.
void open_up(const fs::path& dir) {
    std::error_code ec;
    ::chmod(dir.c_str(), 0700);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) open_up(it->path());
    }
}

bool inside(const fs::path& root, const fs::path& p) {
    auto r = root.begin();
    auto q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *q != *r) return false;
    return true;
}

void check_links(const fs::path& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // Resolved by the kernel, link by link, like anything that later opens it.
        const auto resolved = fs::weakly_canonical(it->path(), ec);
        if (ec) continue;  // a loop or a dangling chain leads nowhere
        FUZZ_CHECK(inside(root, resolved));
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = box() / "root";
    fs::create_directory(root);
    const platform::updater::ExtractLimits limits{.max_unpacked_bytes = 1 << 20, .max_entries = 256};
    const auto result = extract_archive({data, size}, root, limits);
    open_up(root);
    if (result) check_links(fs::canonical(root));
    else FUZZ_CHECK(!result.error().empty());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(box())) FUZZ_CHECK(entry.path().filename() == "root");
    fs::remove_all(root, ec);
    FUZZ_CHECK(!ec);
    return 0;
}
