// Test helpers for the updater: temporary folders, archives made with tar,
// signatures made with the minisign command, a test certificate authority
// made with openssl, and a snapshot of a folder tree to compare.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cvtest {

namespace fs = std::filesystem;

/// A fresh folder below the system's temporary folder, deleted at the end.
struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& p) const { return path / p; }
};

/// Sets an environment variable (unsets it for nullptr) for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// Runs a shell command line; returns its exit status (-1 when it did not run).
int sh(const std::string& command);
/// `p` quoted for the shell.
std::string q(const std::string& p);

void write_file(const fs::path& p, std::string_view bytes);
std::string read_file(const fs::path& p);
std::vector<std::uint8_t> read_bytes(const fs::path& p);
std::string base64(std::string_view bytes);

/// Every entry below `root`: type, permission bits, and contents or link
/// target, keyed by relative path. Equal snapshots mean byte for byte equal.
std::map<std::string, std::string> snapshot(const fs::path& root);

/// Names of the updater's temporary folders left in `tmp` (none: empty): the
/// system's temporary folder, or the installed bundle's folder.
std::vector<std::string> update_leftovers(const fs::path& tmp);

/// Makes a small bundle "Clipvane.app" under `parent` whose files carry `tag`.
fs::path make_bundle(const fs::path& parent, const std::string& tag);

/// `tar -czf archive [options] -C parent names...`: the archive's bytes.
std::vector<std::uint8_t> tar_gz(const fs::path& parent, const std::vector<std::string>& names,
                                 const std::string& options = "");

/// One entry of a hand-made archive: what `tar` cannot be told to write
/// (any name, any order, links to anything, any mode).
struct Entry {
    enum Kind { File, Folder, Link, HardLink } kind;
    std::string name;
    std::string data;   ///< a file's contents, a link's target, a hard link's entry
    unsigned mode = 0;  ///< permission bits; 0: 0644 for files, 0755 for folders
};

/// A gzip-compressed tar archive (pax) of `entries`, in that order.
std::vector<std::uint8_t> archive_of(const std::vector<Entry>& entries);

/// Runs `body` in a forked child and gives what it returned, or
/// "killed by signal N" / "exit N" when it did not return. The child drops
/// the capabilities that let root ignore permission bits, so that folder
/// modes bind it as they bind any owner.
std::string in_child(const std::function<std::string()>& body);

enum class KillRun { Killed, Completed, Failed, NotTraced };

/// Runs `body` in a forked child traced with ptrace and kills it (SIGKILL)
/// at the entry of its `n`-th system call that changes the file system
/// (creating, renaming, removing, linking, changing modes or times), before
/// that call runs. `Completed` when `body` returned 0 before that, `Failed`
/// when it returned anything else.
KillRun kill_at_change(int n, const std::function<int()>& body);

/// A minisign key pair made with the minisign command.
struct Signer {
    TempDir dir;
    Signer();
    /// The `pubkey` setting: base64 of the public-key file.
    std::string pubkey_b64() const;
    /// Base64 of the signature file for `data`; `legacy` picks the legacy
    /// algorithm; an empty comment keeps minisign's default trusted comment.
    std::string sign(const std::vector<std::uint8_t>& data, bool legacy, const std::string& trusted_comment) const;
};

/// A certificate authority and a server certificate for 127.0.0.1 and
/// "localhost", made with the openssl command.
struct TestPki {
    TempDir dir;
    fs::path ca_pem, server_pem, server_key;
    TestPki();
};

/// Makes `p` impossible to change (immutable flag as root, else read-only
/// mode); undone on destruction. `ok` is false when neither works here.
struct Unwritable {
    fs::path path;
    bool ok = false;
    bool immutable = false;
    explicit Unwritable(fs::path p);
    ~Unwritable();
};

}  // namespace cvtest
