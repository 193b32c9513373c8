#include "install.hpp"

#include "host.hpp"
#include "platform/fd.hpp"
#include "platform/os.hpp"
#include "platform/tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform::updater::detail {
namespace fs = std::filesystem;
namespace {

constexpr const char* move_failed = "Failed to move the new app into place";

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string refused(std::string_view name, std::string_view reason) {
    return "The update archive entry `" + std::string(name) + "` was refused: " + std::string(reason);
}

// An entry's path below the extraction folder: checked, first component
// dropped, "." components removed. Empty for the bundle's own folder.
std::expected<fs::path, std::string> entry_path(std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::unexpected(std::string("path is absolute"));
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::unexpected(std::string("path has a `..` component"));
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    fs::path out;
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (parts[i] != ".") out /= std::string(parts[i]);
    return out;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Why a link of the unpacked tree cannot stay, or nothing when the kernel
// resolves it to something that exists below `root` without leaving it on
// the way. Whatever cannot be decided refuses.
std::optional<std::string> link_fault(int root, const std::string& rel) {
    auto fd = host_open_beneath(root, rel, Links::Follow);
    if (fd) return std::nullopt;
    const std::error_code ec = fd.error();
    if (ec == std::errc::cross_device_link) return "its link target leaves the extraction folder";
    if (ec == std::errc::too_many_symbolic_link_levels) return "its link target is a loop of links";
    // A missing part may be followed by "..": where it would lead is open.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return "its link target does not exist";
    if (ec == std::errc::filename_too_long) return "its path is too long to be checked";
    return "its link target cannot be checked: " + ec.message();
}

// Checks every link below the open folder `dir` (`rel` below `root`),
// through descriptors, so that neither path lengths nor folder modes hide one.
std::expected<void, std::string> check_links(int root, int dir, const std::string& rel,
                                             const std::map<std::string, std::string>& names) {
    auto shown = [&](const std::string& r) {
        auto it = names.find(r);
        return it != names.end() ? it->second : r;
    };
    Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!d) return std::unexpected(refused(shown(rel), "it cannot be listed: " + last_error().message()));
    // The listing owns the descriptor from here on.
    listing.release();
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno) return std::unexpected(refused(shown(rel), "it cannot be listed: " + last_error().message()));
            return {};
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(refused(shown(child), "it cannot be checked: " + last_error().message()));
        if (S_ISLNK(st.st_mode)) {
            if (auto fault = link_fault(root, child)) return std::unexpected(refused(shown(child), *fault));
        } else if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return std::unexpected(refused(shown(child), "it cannot be checked: " + last_error().message()));
            if (auto r = check_links(root, sub.get(), child, names); !r) return r;
        }
    }
}

std::expected<void, std::string> write_error(archive* w, std::string_view name) {
    const char* e = archive_error_string(w);
    return std::unexpected(refused(name, e ? e : "it could not be written"));
}

std::string read_error(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unreadable archive";
}

// A block of an entry's data: `size` bytes for `offset` in its file.
struct DataBlock {
    const void* data;
    std::size_t size;
    std::int64_t offset;
};

// The archive as the extraction reads it: each entry in turn, followed by
// the blocks of its data. A failure is the text to show.
class EntrySource {
public:
    virtual ~EntrySource() = default;
    /// The next entry, or nullptr after the last; valid until the next call.
    /// What the caller did not read of the previous entry's data is skipped.
    virtual std::expected<archive_entry*, std::string> next_entry() = 0;
    /// The next block of the current entry's data, valid until the next
    /// call; none after its last.
    virtual std::expected<std::optional<DataBlock>, std::string> next_block() = 0;
};

// Reads the archive in the calling thread.
class DirectSource final : public EntrySource {
public:
    explicit DirectSource(archive* a) : a_(a) {}

    std::expected<archive_entry*, std::string> next_entry() override {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a_, &entry);
        if (r == ARCHIVE_EOF) return nullptr;
        if (r < ARCHIVE_WARN) return std::unexpected(read_error(a_));
        return entry;
    }

    std::expected<std::optional<DataBlock>, std::string> next_block() override {
        const void* buf = nullptr;
        size_t len = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a_, &buf, &len, &offset);
        if (r == ARCHIVE_EOF) return std::nullopt;
        if (r < ARCHIVE_WARN) return std::unexpected(read_error(a_));
        return DataBlock{buf, len, offset};
    }

private:
    archive* a_;
};

struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Reads the archive on a thread of its own, a bounded stretch ahead of the
// caller, so that decompressing and writing the files overlap (as tar does
// with its gzip child). Everything about what is written, and in which
// order, stays with the caller; this thread only decompresses.
class ReadAhead final : public EntrySource {
public:
    /// Throws std::system_error when no thread can be started.
    explicit ReadAhead(archive* a) : source_(a), thread_([this] { run(); }) {}

    ~ReadAhead() override {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    std::expected<archive_entry*, std::string> next_entry() override {
        while (true) {
            Item item = pop();
            switch (item.kind) {
                case Kind::Entry: entry_ = std::move(item.entry); return entry_.get();
                case Kind::Block:
                case Kind::EndOfData: continue;  // the rest of an entry the caller skipped
                case Kind::End: return nullptr;
                case Kind::Failure: return std::unexpected(std::move(item.failure));
            }
        }
    }

    std::expected<std::optional<DataBlock>, std::string> next_block() override {
        Item item = pop();
        switch (item.kind) {
            case Kind::Block:
                recycle(std::move(block_));
                block_ = std::move(item.bytes);
                return DataBlock{block_.data(), block_.size(), item.offset};
            case Kind::Failure: return std::unexpected(std::move(item.failure));
            default:
                // The end of the entry's data (an entry or the end cannot come
                // before it).
                return std::nullopt;
        }
    }

private:
    enum class Kind { Entry, Block, EndOfData, End, Failure };
    struct Item {
        Kind kind;
        std::unique_ptr<archive_entry, EntryDeleter> entry;
        std::vector<std::uint8_t> bytes;
        std::int64_t offset = 0;
        std::string failure;
    };
    // How far the reader may run ahead: the memory it holds stays small
    // beside the archive's.
    static constexpr std::size_t max_bytes = std::size_t{2} << 20;
    static constexpr std::size_t max_items = 256;

    void run() {
        try {
            read_all();
        } catch (const std::bad_alloc&) { push(Item{Kind::Failure, {}, {}, 0, "out of memory"}); }
    }

    void read_all() {
        while (true) {
            auto entry = source_.next_entry();
            if (!entry) return (void)push(Item{Kind::Failure, {}, {}, 0, std::move(entry.error())});
            if (!*entry) return (void)push(Item{Kind::End});
            std::unique_ptr<archive_entry, EntryDeleter> copy(archive_entry_clone(*entry));
            if (!copy) return (void)push(Item{Kind::Failure, {}, {}, 0, "out of memory"});
            if (!push(Item{Kind::Entry, std::move(copy)})) return;
            while (true) {
                auto block = source_.next_block();
                if (!block) return (void)push(Item{Kind::Failure, {}, {}, 0, std::move(block.error())});
                if (!*block) break;
                const auto* data = static_cast<const std::uint8_t*>((*block)->data);
                Item piece{Kind::Block, {}, spare()};
                piece.bytes.assign(data, data + (*block)->size);
                piece.offset = (*block)->offset;
                if (!push(std::move(piece))) return;
            }
            if (!push(Item{Kind::EndOfData})) return;
        }
    }

    // A buffer the caller is done with, or a new one. Buffers go round
    // between the two threads: taking fresh memory for every block would
    // cost a page fault for every few kilobytes decompressed.
    std::vector<std::uint8_t> spare() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return {};
        std::vector<std::uint8_t> buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }

    void recycle(std::vector<std::uint8_t> buffer) {
        if (buffer.capacity() == 0) return;
        buffer.clear();
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(buffer));
    }

    // Queues `item` once there is room; false when the caller has stopped.
    bool push(Item item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return stopped_ || queue_.empty() ||
                   (queued_bytes_ + item.bytes.size() <= max_bytes && queue_.size() < max_items);
        });
        if (stopped_) return false;
        queued_bytes_ += item.bytes.size();
        queue_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    // The reader always ends with an end or a failure, and the caller stops
    // asking there: the queue is never waited on in vain.
    Item pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty(); });
        Item item = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= item.bytes.size();
        // The end and a failure stay, for a caller that asks again.
        if (item.kind == Kind::End || item.kind == Kind::Failure)
            queue_.push_front(Item{item.kind, {}, {}, 0, item.failure});
        changed_.notify_all();
        return item;
    }

    DirectSource source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::size_t queued_bytes_ = 0;
    bool stopped_ = false;
    std::unique_ptr<archive_entry, EntryDeleter> entry_;
    std::vector<std::uint8_t> block_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::thread thread_;  // last: started once everything it uses is there
};

// A reader of its own thread, or the calling thread's when none can start.
std::unique_ptr<EntrySource> read_ahead_where_possible(archive* a) {
    try {
        return std::make_unique<ReadAhead>(a);
    } catch (const std::system_error&) { return std::make_unique<DirectSource>(a); }
}

std::string too_large(const ExtractLimits& limits) {
    return "The update archive unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes";
}

// What the archive may hold, entry by entry: the checks made before an
// entry is written, and the running totals that its data adds to.
class EntryChecks {
public:
    EntryChecks(int root_fd, const fs::path& root, const ExtractLimits& limits)
        : root_fd_(root_fd), root_(root), limits_(limits) {}

    /// Checks `entry` and points it at its place below the root: its name
    /// in the archive when it is to be written, none for the bundle's own
    /// folder, or the refusal.
    std::expected<std::optional<std::string>, std::string> admit(archive_entry* entry) {
        if (++entries_ > limits_.max_entries)
            return std::unexpected("The update archive has more than " + std::to_string(limits_.max_entries) +
                                   " entries");
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return std::unexpected(refused("?", "its path cannot be read"));
        std::string name = raw;
        auto rel = entry_path(name);
        if (!rel) return std::unexpected(refused(name, "its " + rel.error()));
        if (rel->empty()) return std::nullopt;
        fs::path target = root_ / *rel;

        const auto mode = archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID))
            return std::unexpected(refused(name, "it has the set-user-id or set-group-id bit"));

        if (const char* link = archive_entry_hardlink(entry)) {
            auto link_rel = entry_path(link);
            if (!link_rel) return std::unexpected(refused(name, "its hard link target " + link_rel.error()));
            fs::path link_target = root_ / *link_rel;
            // Only a file unpacked before, reached without passing a link.
            bool file = false;
            if (!link_rel->empty()) {
                if (auto fd = host_open_beneath(root_fd_, link_rel->string(), Links::Refuse)) {
                    struct stat st {};
                    file = ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode);
                }
            }
            if (!file) return std::unexpected(refused(name, "its hard link target is not a file unpacked before it"));
            archive_entry_set_hardlink(entry, link_target.c_str());
        } else {
            switch (archive_entry_filetype(entry)) {
                case AE_IFREG:
                case AE_IFDIR: break;
                case AE_IFLNK: {
                    const char* to = archive_entry_symlink(entry);
                    if (!to || !*to) return std::unexpected(refused(name, "its link target is empty"));
                    if (*to == '/') return std::unexpected(refused(name, "its link target is an absolute path"));
                    // Where it leads is known once every entry is there.
                    link_names_[rel->string()] = name;
                    break;
                }
                default: return std::unexpected(refused(name, "it is a device file, FIFO or socket"));
            }
        }

        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
            if (size > limits_.max_unpacked_bytes - unpacked_) return std::unexpected(too_large(limits_));
        }
        archive_entry_set_pathname(entry, target.c_str());
        return name;
    }

    /// Counts a block of data that makes the current file `end` bytes long,
    /// when it grows it; false when the archive would unpack to too much.
    /// Holes of sparse entries count too: they make the file that long.
    bool grow_to(std::uint64_t end) {
        if (end <= written_end_) return true;
        const std::uint64_t grow = end - written_end_;
        if (grow > limits_.max_unpacked_bytes - unpacked_) return false;
        unpacked_ += grow;
        written_end_ = end;
        return true;
    }
    void start_file() { written_end_ = 0; }

    const ExtractLimits& limits() const { return limits_; }

    /// Checks every link once the whole tree is there.
    std::expected<void, std::string> check_all_links() const {
        return check_links(root_fd_, root_fd_, "", link_names_);
    }

private:
    int root_fd_;
    const fs::path& root_;
    const ExtractLimits& limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t unpacked_ = 0;
    std::uint64_t written_end_ = 0;
    // Each link's archive name by its path below the root, for refusals.
    std::map<std::string, std::string> link_names_;
};

// Copies the current entry's data from `source` to the writer `w`.
std::expected<void, std::string> copy_data(EntrySource& source, archive* w, std::string_view name,
                                           EntryChecks& checks) {
    checks.start_file();
    while (true) {
        auto block = source.next_block();
        if (!block) return std::unexpected(block.error());
        if (!*block) return {};
        const DataBlock& b = **block;
        if (!checks.grow_to(static_cast<std::uint64_t>(b.offset) + b.size))
            return std::unexpected(too_large(checks.limits()));
        if (archive_write_data_block(w, b.data, b.size, b.offset) < ARCHIVE_WARN) return write_error(w, name);
    }
}

// Sets the bundle's access and modification times to now, as `touch` does,
// for those who tell a changed bundle by its time; failing does not matter.
void touch(const fs::path& bundle) { (void)::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0); }

// The permission bits of the entry `name` of `dir`, links followed, when it
// is a folder: only a folder's mode suits the new bundle's folder.
std::optional<mode_t> folder_mode(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_mode & 07777;
}

// Deletes the entry `name` of the open folder `dir` with all it holds; no
// error when there is none. The archive may have made folders unreadable or
// read-only for their owner (us): those rights are given back, since nothing
// can be removed from them otherwise.
std::error_code remove_tree(int dir, const std::string& name) {
    auto outcome = tree::remove(dir, name, {.repair_modes = true});
    if (outcome.error) return outcome.error;
    if (!outcome.skipped_mounts.empty()) return tree::Error::MountPointKept;
    return {};
}

// The names in the open folder `dir` that start with `prefix`.
std::vector<std::string> names_starting_with(int dir, std::string_view prefix) {
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Name prefix of the folders that the administrator path unpacks into, in
// the system's temporary folder.
constexpr std::string_view extract_prefix = "cv-update-extract-";

// The system's temporary folder, resolved, so that no link lies on the way
// to what is unpacked there.
std::expected<fs::path, std::string> temp_folder() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) tmp = fs::canonical(tmp, ec);
    if (ec) return std::unexpected(ec.message());
    return tmp;
}

// Whether the entry `name` of `dir` is what the open `fd` is.
bool names_it(int dir, const std::string& name, int fd) {
    struct stat entry {
    }, open{};
    return ::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           entry.st_dev == open.st_dev && entry.st_ino == open.st_ino;
}

// A folder for the administrator path in the temporary folder `tmp` (open as
// `tmp_dir`), locked while `lock` stays open: the lock tells a folder in use
// from one that a killed installation left. A sweep by another installation
// may take the folder between its making and its locking; another is made then.
struct ExtractFolder {
    std::string name;
    Fd lock;
};

std::expected<ExtractFolder, std::error_code> make_extract_folder(const fs::path& tmp, int tmp_dir) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string path = (tmp / (std::string(extract_prefix) + "XXXXXX")).string();
        if (!::mkdtemp(path.data())) return std::unexpected(last_error());
        std::string name = fs::path(path).filename().string();
        Fd lock(::openat(tmp_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            if (names_it(tmp_dir, name, lock.get())) return ExtractFolder{std::move(name), std::move(lock)};
            continue;  // swept before it was locked
        }
        if (errno == ENOENT || errno == EWOULDBLOCK) continue;  // a sweep took it or is taking it
        auto ec = last_error();
        (void)::unlinkat(tmp_dir, name.c_str(), AT_REMOVEDIR);
        return std::unexpected(ec);
    }
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Whether `st` is a folder of this user on the file system `dev`.
bool our_folder(const struct stat& st, dev_t dev) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && st.st_dev == dev;
}

// Removes what killed installations on the administrator path left in the
// temporary folder: folders of the prefix that are ours, no link, on that
// folder's file system and not locked by an installation still at work.
// Each stays locked while it goes; one that cannot go now is tried again by
// the next installation.
void remove_abandoned_extract_folders() {
    auto tmp = temp_folder();
    if (!tmp) return;
    Fd dir(::open(tmp->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat top {};
    if (!dir || ::fstat(dir.get(), &top) != 0) return;
    for (const auto& name : names_starting_with(dir.get(), extract_prefix)) {
        // Checked before opening, so that nothing but a folder is opened,
        // and again on what is locked, in case the name changed hands.
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !our_folder(st, top.st_dev)) continue;
        Fd lock(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(lock.get(), &st) != 0 ||
            !our_folder(st, top.st_dev) || !names_it(dir.get(), name, lock.get()))
            continue;
        (void)remove_tree(dir.get(), name);
    }
}

// "<text>; <what> could not be removed: <why>" when cleaning up failed too.
std::string with_cleanup(std::string text, const fs::path& what, std::error_code ec) {
    if (ec) text += "; the update's folder " + what.string() + " could not be removed: " + ec.message();
    return text;
}

}  // namespace

std::vector<std::uint8_t> archive_buffer(std::size_t expected) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(expected);
    platform::os::prefer_large_pages(bytes.data(), bytes.capacity());
    return bytes;
}

std::expected<fs::path, std::string> bundle_path_for(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    if (folder.empty() || !executable.has_filename())
        return std::unexpected(std::string("Failed to determine updater package extract path."));
    // ".../Name.app/Contents/MacOS/exe": the bundle is the ".app".
    std::vector<fs::path> parts(folder.begin(), folder.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] == "Contents" && parts[i + 1] == "MacOS") return folder.parent_path().parent_path();
    return folder;
}

std::expected<void, std::string> extract_archive(std::span<const std::uint8_t> bytes, const fs::path& root,
                                                 const ExtractLimits& limits) {
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return std::unexpected(std::string("out of memory"));
    archive* a = in.get();
    archive* w = out.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    // No owner, ACL, extended attribute or flag is taken from the archive;
    // permissions follow the process's umask.
    archive_write_disk_set_options(
        w, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return std::unexpected(last_error().message());
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return std::unexpected(read_error(a));

    EntryChecks checks(root_fd.get(), root, limits);
    // Destroyed before the archive it reads.
    std::unique_ptr<EntrySource> source = read_ahead_where_possible(a);
    while (true) {
        auto entry = source->next_entry();
        if (!entry) return std::unexpected(entry.error());
        if (!*entry) break;
        auto name = checks.admit(*entry);
        if (!name) return std::unexpected(name.error());
        if (!*name) continue;  // the bundle's own folder
        if (archive_write_header(w, *entry) < ARCHIVE_WARN) return write_error(w, **name);
        if (auto r = copy_data(*source, w, **name, checks); !r) return r;
        if (archive_write_finish_entry(w) < ARCHIVE_WARN) return write_error(w, **name);
    }
    // Checked before the archive's folder modes are applied (the writer
    // defers them to its close): a folder the archive makes unsearchable is
    // still open to us here.
    if (auto r = checks.check_all_links(); !r) return r;
    if (archive_write_close(w) < ARCHIVE_WARN) {
        const char* e = archive_error_string(w);
        return std::unexpected(std::string(e ? e : "the archive could not be unpacked"));
    }

    return {};
}

// The bundle's folder `dir` cannot take the new bundle `name`: unpack it in
// the system's temporary folder and hand it to the administrator-rights path.
std::expected<void, std::string> install_by_administrator(std::span<const std::uint8_t> archive, int dir,
                                                          const std::string& name, const fs::path& bundle,
                                                          const ExtractLimits& limits, const AdminMove& admin_move) {
    auto tmp = temp_folder();
    if (!tmp) return std::unexpected("Could not find the temporary folder: " + tmp.error());
    Fd tmp_dir(::open(tmp->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto extract = tmp_dir ? make_extract_folder(*tmp, tmp_dir.get()) : std::unexpected(last_error());
    if (!extract)
        return std::unexpected("Could not create the update's temporary folder: " + extract.error().message());
    // Removed while still locked: unlocked, it is a leftover to any sweep.
    const fs::path path = *tmp / extract->name;
    auto cleanup = [&] { return remove_tree(tmp_dir.get(), extract->name); };

    if (auto r = extract_archive(archive, path, limits); !r)
        return std::unexpected(with_cleanup(r.error(), path, cleanup()));
    if (auto mode = folder_mode(dir, name)) ::fchmod(extract->lock.get(), *mode);
    if (!admin_move || !admin_move(bundle, path)) return std::unexpected(with_cleanup(move_failed, path, cleanup()));
    (void)cleanup();
    touch(bundle);
    return {};
}

std::string staging_prefix(const fs::path& bundle) { return "." + bundle.filename().string() + ".cv-update-"; }

std::expected<void, std::string> install_bundle(std::span<const std::uint8_t> archive, const fs::path& bundle,
                                                const ExtractLimits& limits, const AdminMove& admin_move,
                                                const ExchangeFn& exchange_fn) {
    const ExchangeFn exchange = exchange_fn ? exchange_fn : host_exchange;
    const fs::path parent = bundle.parent_path();
    const std::string name = bundle.filename().string();
    const std::string prefix = staging_prefix(bundle);

    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return std::unexpected("Could not open the application's folder " + parent.string() + ": " +
                               last_error().message());
    // One installation at a time per folder; under the lock, a folder with
    // our prefix is what an interrupted installation left behind. The lock
    // goes with the descriptor, also when the process is killed.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(errno == EWOULDBLOCK ? std::string("Another installation of an update is running")
                                                    : "Could not lock the application's folder " + parent.string() +
                                                          ": " + last_error().message());
    // One that cannot go now is tried again by the next installation.
    for (const auto& l : names_starting_with(dir.get(), prefix)) (void)remove_tree(dir.get(), l);
    remove_abandoned_extract_folders();

    // The new bundle is unpacked beside the installed one, on its file
    // system, so that one exchange of two names puts it in place: the
    // bundle's path holds a complete bundle, old or new, at every instant.
    std::string staging_path = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(staging_path.data())) {
        auto ec = last_error();
        if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted &&
            ec != std::errc::read_only_file_system)
            return std::unexpected("Could not create the update's folder beside " + bundle.string() + ": " +
                                   ec.message());
        return install_by_administrator(archive, dir.get(), name, bundle, limits, admin_move);
    }
    const fs::path staging = staging_path;
    const std::string staged = staging.filename().string();
    auto fail = [&](std::string text) {
        return std::unexpected(with_cleanup(std::move(text), staging, remove_tree(dir.get(), staged)));
    };

    if (auto r = extract_archive(archive, staging, limits); !r) return fail(r.error());
    // The new bundle's folder gets the installed one's permissions instead of
    // the private mode of a temporary folder; a file's mode would close it to
    // its owner.
    if (auto mode = folder_mode(dir.get(), name)) ::fchmodat(dir.get(), staged.c_str(), *mode, 0);

    if (std::error_code ec = exchange(dir.get(), staged, name)) {
        if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted) return fail(ec.message());
        bool moved = admin_move && admin_move(bundle, staging);
        if (!moved) return fail(move_failed);
    }
    touch(bundle);
    // The old bundle now sits in the update's folder; one that cannot go now
    // is a leftover for the next installation.
    (void)remove_tree(dir.get(), staged);
    return {};
}

}  // namespace platform::updater::detail
