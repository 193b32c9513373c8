/*
 * Builds real inputs for the updater tests and watches what tested code does to a disk. Keys,
 * signatures, certificates and plain archives come from command-line tools: paths go through q()
 * into a command for sh(), the tool writes into a TempDir, and the result is read back from there.
 * Archives that need exact entries are written with libarchive instead. Two functions fork: one
 * runs code without root's file privileges, the other kills it just before a chosen file change. A
 * failed tool throws, while Unwritable reports through its ok field. Scoped objects undo their
 * changes when destroyed, so their declaration order matters.
 */
#include "support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "text/base64.hpp"

namespace cvtest {

TempDir::TempDir() {
    std::string t = (fs::temp_directory_path() / "cv-updater-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of t and
    // not a temporary.
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    // Resolving symlinks here lets tests compare this path with ones that the tested code has
    // resolved itself.
    path = fs::canonical(t);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path, ec);
}

// Only the pointer to the name is kept, so the name must outlive the object, as a string literal
// does.
EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv gave.
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

EnvVar::~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
}

int sh(const std::string& command) {
    int rc = std::system(command.c_str());
    // A shell killed by a signal also gives -1, so a caller that compares with 0 treats it as a
    // failure.
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

std::string q(const std::string& p) {
    std::string out = "'";
    for (char c : p) {
        // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::string s = read_file(p);
    return {s.begin(), s.end()};
}

std::string base64(std::string_view bytes) { return base64::encoded(bytes); }

std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    auto describe = [](const fs::path& p) {
        // symlink_status looks at the link itself, so a dangling link is still recorded and a link
        // to a file differs from a copy of that file.
        auto st = fs::symlink_status(p);
        // The bits are written in decimal: mode 0644 shows as 420.
        std::string perms = std::to_string(static_cast<unsigned>(st.permissions()));
        if (fs::is_symlink(st)) return "link " + perms + " " + fs::read_symlink(p).string();
        if (fs::is_directory(st)) return "dir " + perms;
        return "file " + perms + " " + read_file(p);
    };
    // The root has its own entry under ".", so a changed mode on it shows too. A root that is a
    // file or does not exist gives this one entry alone.
    out["."] = describe(root);
    if (fs::is_directory(fs::symlink_status(root)))
        for (const auto& e : fs::recursive_directory_iterator(root))
            out[e.path().lexically_relative(root).string()] = describe(e.path());
    return out;
}

std::vector<std::string> update_leftovers(const fs::path& tmp) {
    std::vector<std::string> out;
    // Only direct children are looked at, and the text may stand anywhere in the name. A TempDir
    // does not match: its name has "cv-updater-", where an "r" comes before the dash.
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().find("cv-update-") != std::string::npos)
            out.push_back(e.path().filename().string());
    return out;
}

fs::path make_bundle(const fs::path& parent, const std::string& tag) {
    fs::path app = parent / "Clipvane.app";
    write_file(app / "Contents/MacOS/murk-engine-app", "#!/bin/sh\necho " + tag + "\n");
    // write_file leaves the execute bits off, so the mode is set afterwards.
    fs::permissions(app / "Contents/MacOS/murk-engine-app", fs::perms(0755));
    write_file(app / "Contents/Info.plist", "<plist>" + tag + "</plist>\n");
    write_file(app / "Contents/Resources/notes.txt", "notes of " + tag + "\n");
    fs::create_directories(app / "Contents/Frameworks/Kit.framework/Versions/A");
    write_file(app / "Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit " + tag);
    // Both links are relative, so they still resolve after the bundle is moved or unpacked
    // elsewhere: Kit leads to Versions/Current/Kit and so to Versions/A/Kit. Creating a link that
    // exists throws, so each parent can hold one bundle made this way.
    fs::create_symlink("A", app / "Contents/Frameworks/Kit.framework/Versions/Current");
    fs::create_symlink("Versions/Current/Kit", app / "Contents/Frameworks/Kit.framework/Kit");
    return app;
}

std::vector<std::uint8_t> tar_gz(const fs::path& parent, const std::vector<std::string>& names,
                                 const std::string& options) {
    TempDir out;
    fs::path file = out / "a.tar.gz";
    // The options go in unquoted so that one string can carry several flags; the caller must quote
    // what is inside them.
    std::string cmd = "tar -czf " + q(file.string()) + " " + options + " -C " + q(parent.string());
    for (const auto& n : names) cmd += " " + q(n);
    cmd += " 2>/dev/null";
    if (sh(cmd) != 0) throw std::runtime_error("tar failed: " + cmd);
    return read_bytes(file);
}

std::vector<std::uint8_t> archive_of(const std::vector<Entry>& entries) {
    // libarchive writes into this fixed buffer of 64 MiB (67108864 bytes), so the vector must not
    // be resized while the archive is open. Output that would not fit fails instead of growing it.
    std::vector<std::uint8_t> out(64 << 20);
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_memory failed");
    for (const auto& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        // One constant time keeps the entries independent of when the test runs.
        archive_entry_set_mtime(ae, 1714557600, 0);
        switch (e.kind) {
            case Entry::File:
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_perm(ae, e.mode ? e.mode : 0644);
                archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Folder:
                archive_entry_set_filetype(ae, AE_IFDIR);
                archive_entry_set_perm(ae, e.mode ? e.mode : 0755);
                break;
            case Entry::Link:
                archive_entry_set_filetype(ae, AE_IFLNK);
                archive_entry_set_perm(ae, 0777);
                archive_entry_set_symlink(ae, e.data.c_str());
                break;
            // A hard link carries no contents, only the name of another entry. Its mode is fixed,
            // as for symlinks: e.mode counts for files and folders alone.
            case Entry::HardLink:
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_perm(ae, 0644);
                archive_entry_set_hardlink(ae, e.data.c_str());
                break;
        }
        // Even a libarchive warning throws here, so an entry cannot be altered quietly on its way
        // into the archive.
        if (archive_write_header(a, ae) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    // Closing flushes the compressor and the end of the archive, so used is final only after it
    // and the resize must come later.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    // Close-on-exec keeps programs started by body from inheriting the write end; one that lived
    // on would hold off the end of file the parent reads for.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (syscall(SYS_capget, &head, caps) == 0) {
            // Version 3 of the interface spreads the bits over two 32-bit words. These three are
            // numbers 1, 2 and 3, so each clears a bit in word 0: number 1 clears mask 2.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                caps[cap / 32].effective &= ~(1u << (cap % 32));
            syscall(SYS_capset, &head, caps);
        }
        std::string result = body();
        for (std::size_t done = 0; done < result.size();) {
            ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
            if (n <= 0) _exit(3);
            done += static_cast<std::size_t>(n);
        }
        // _exit runs no destructors, so the child's copies of the caller's TempDir objects do not
        // delete folders the parent still uses.
        _exit(0);
    }
    ::close(fds[1]);
    // The pipe is drained before waitpid: a child whose result exceeds the pipe's capacity would
    // block in write and never exit.
    std::string result;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
    return result;
}

namespace {

// Whether a system call's entry changes the file system.
bool changes_files(const __ptrace_syscall_info& info) {
    const auto nr = static_cast<long>(info.entry.nr);
    const auto& a = info.entry.args;
    switch (nr) {
#ifdef SYS_open
        // An open counts only if it may create a file. The flags are argument 1 here but argument
        // 2 for openat, whose first argument is a folder descriptor.
        case SYS_open: return (a[1] & O_CREAT) != 0;
#endif
        case SYS_openat: return (a[2] & O_CREAT) != 0;
#ifdef SYS_mkdir
        // Newer architectures have only the "at" variants, so this one test guards the whole older
        // group.
        case SYS_mkdir:
        case SYS_rename:
        case SYS_unlink:
        case SYS_rmdir:
        case SYS_symlink:
        case SYS_link:
        case SYS_chmod:
#endif
        case SYS_mkdirat:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_unlinkat:
        case SYS_symlinkat:
        case SYS_linkat:
        case SYS_fchmod:
        case SYS_fchmodat:
        case SYS_utimensat:
        case SYS_ftruncate:
        case SYS_flock: return true;
        // Plain writes are not counted, so a kill never lands on one of them.
        default: return false;
    }
}

}  // namespace

// Counting starts at 1, so raising n until Completed comes back visits each counted call in turn.
// Only the forked process itself is followed, not processes that body starts.
KillRun kill_at_change(int n, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(99);
        // The stop hands control to the parent, which sets its options before body makes its first
        // system call.
        raise(SIGSTOP);
        // Any nonzero result becomes 1, which keeps status 99 free to mean that tracing was
        // refused.
        _exit(body() == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return KillRun::NotTraced;
    // TRACESYSGOOD sets bit 0x80 in system-call stops, which tells them from an ordinary SIGTRAP:
    // 133 against 5. EXITKILL ends the child if the test process dies.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int seen = 0;
    int signal = 0;
    while (true) {
        // The signal passed here is delivered on resuming. It starts as 0, so the child's own
        // SIGSTOP is swallowed.
        ptrace(PTRACE_SYSCALL, pid, nullptr, signal);
        signal = 0;
        if (waitpid(pid, &status, 0) < 0) throw std::runtime_error("waitpid failed");
        if (WIFEXITED(status)) {
            if (WEXITSTATUS(status) == 99) return KillRun::NotTraced;
            return WEXITSTATUS(status) == 0 ? KillRun::Completed : KillRun::Failed;
        }
        if (WIFSIGNALED(status)) return KillRun::Failed;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);  // a signal of its own: deliver it
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
        // Each system call stops the child twice, at entry and at exit; counting entries alone
        // counts it once.
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !changes_files(info)) continue;
        if (++seen == n) {
            kill(pid, SIGKILL);
            // Reaping the child also means its descriptors are closed, and locks held through them
            // released, before the test inspects the folder.
            waitpid(pid, &status, 0);
            return KillRun::Killed;
        }
    }
}

Signer::Signer() {
    // -W makes a key without a password, so neither this command nor signing has to prompt.
    std::string cmd = "minisign -G -W -f -p " + q((dir / "key.pub").string()) + " -s " + q((dir / "key.sec").string()) +
                      " >/dev/null 2>&1";
    if (sh(cmd) != 0) throw std::runtime_error("minisign -G failed");
}

std::string Signer::pubkey_b64() const { return base64(read_file(dir / "key.pub")); }

std::string Signer::sign(const std::vector<std::uint8_t>& data, bool legacy, const std::string& comment) const {
    TempDir work;
    fs::path file = work / "archive.tar.gz";
    write_file(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q((dir / "key.sec").string()) +
                      " -m " + q(file.string()) + " -x " + q((work / "archive.sig").string());
    if (!comment.empty()) cmd += " -t " + q(comment);
    cmd += " >/dev/null 2>&1";
    if (sh(cmd) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(work / "archive.sig"));
}

TestPki::TestPki() {
    ca_pem = dir / "ca.pem";
    server_pem = dir / "server.pem";
    server_key = dir / "server.key";
    const std::string d = q(dir.path.string());
    // The && chain stops at the first failing step. The names and constraints go through ext.cnf
    // because openssl x509 does not copy extensions from a request by default.
    std::string cmd =
        "cd " + d + " && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj '/CN=cv updater test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
        "extendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem";
    if (sh("(" + cmd + ") >/dev/null 2>&1") != 0) throw std::runtime_error("openssl failed");
}

Unwritable::Unwritable(fs::path p) : path(std::move(p)) {
    // Mode bits do not bind root, so root needs the immutable flag. The path must then be a
    // folder, since O_DIRECTORY refuses anything else and ok stays false.
    if (geteuid() == 0) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            int flags = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                // The flags are read first and written back with one bit added, so the folder's
                // other flags survive.
                flags |= FS_IMMUTABLE_FL;
                immutable = ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            }
            ::close(fd);
        }
        return;
    }
    std::error_code ec;
    fs::permissions(path, fs::perms(0555), ec);
    ok = !ec;
}

// This must run before the folder is deleted, so declare the object after the TempDir that holds
// it. Without the immutable flag the mode becomes 0755, whatever it was before.
Unwritable::~Unwritable() {
    if (!ok) return;
    if (immutable) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            int flags = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd);
        }
        return;
    }
    std::error_code ec;
    fs::permissions(path, fs::perms(0755), ec);
}

}  // namespace cvtest
