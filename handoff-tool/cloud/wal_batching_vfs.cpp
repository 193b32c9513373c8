#include "wal_batching_vfs.hpp"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace cloud {
namespace {

constexpr const char* kName = "clipvane-wal-batching";
/// The most a log keeps waiting: a larger transaction goes to the file in writes of about this
/// size. The layer below takes no write of 128 KiB or more (SQLite itself never writes more than
/// a page and its header at once).
constexpr std::size_t kMostWaiting = std::size_t{120} << 10;

// One open file. SQLite hands the layer a block of the size the layer asked for; the file of the
// layer below lives at its end.
struct File {
    sqlite3_file base;
    sqlite3_file* below;
    // The database file's name: for the database file itself, and for a log, the database it
    // belongs to (valid until the file is closed, as SQLite promises).
    const char* database = nullptr;
    bool batches = false;
    std::mutex mutex;
    // Mapped apart from the heap on the first write, so that a commit touches only the part it
    // uses and the heap's layout does not change with it.
    char* buffer = nullptr;
    std::size_t waiting = 0;
    sqlite3_int64 waitingAt = 0;
    // A failed write of what waited, for the next call on the log to report.
    int lateError = SQLITE_OK;
    // The database file's latest chunks read, each up to kChunk long (less at the file's end) at a
    // multiple of kChunk (`at` -1 when the place holds none), and when each was last used.
    bool readsAhead = false;
    struct Chunk {
        sqlite3_int64 at = -1;
        sqlite3_int64 size = 0;
        unsigned used = 0;
    };
    std::array<Chunk, 4> chunks;
    unsigned uses = 0;
    char* ahead = nullptr;
    // Where the latest reads that found no chunk began, oldest first overwritten.
    std::array<sqlite3_int64, 16> missed{};
    unsigned misses = 0;
};

/// The database file is read this much at a time.
constexpr sqlite3_int64 kChunk = sqlite3_int64{64} << 10;

constexpr std::size_t kBelowOffset =
    (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* belowOf(sqlite3_file* f) { return of(f)->below; }
sqlite3_vfs* belowVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The logs that batch, so that a database file's barrier can put theirs into the file first.
std::mutex logsMutex;
std::vector<File*> logs;

// Hands what waits to the layer below; the caller holds f->mutex. Returns the error of this or an
// earlier write that could not be reported then, once.
int flush(File* f) {
    if (f->waiting > 0) {
        const int rc = f->below->pMethods->xWrite(f->below, f->buffer, static_cast<int>(f->waiting), f->waitingAt);
        f->waiting = 0;
        if (rc != SQLITE_OK && f->lateError == SQLITE_OK) f->lateError = rc;
    }
    return std::exchange(f->lateError, SQLITE_OK);
}

// The call `call` on the layer below, after what waits has gone to the file.
template <class Call>
int afterFlush(sqlite3_file* file, Call call) {
    File* f = of(file);
    if (!f->batches) return call(f->below);
    std::lock_guard lock(f->mutex);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return call(f->below);
}

// What was read ahead of the database file may be out of date from here on: at every lock taken or
// given up (a transaction begins or ends), at every change this connection makes, and at every file
// control (a few of which change the file).
void forgetAhead(File* f) {
    for (File::Chunk& c : f->chunks) c.at = -1;
}

// A read of the database file from the chunks read ahead, the chunk that holds it read first; false
// when it is not within one chunk and the file, for the layer below to read.
bool readAhead(File* f, void* data, int size, sqlite3_int64 offset) {
    const sqlite3_int64 at = offset / kChunk * kChunk;
    if (offset + size > at + kChunk) return false;
    if (!f->ahead) {
        f->ahead = static_cast<char*>(std::malloc(static_cast<std::size_t>(kChunk) * f->chunks.size()));
        if (!f->ahead) return false;
    }
    auto chunk = std::ranges::find(f->chunks, at, &File::Chunk::at);
    if (chunk == f->chunks.end()) {
        // Only reading that goes on from where it was is read ahead: the page before this one was
        // read alone a moment ago, or the chunk before this one is held. A page that a search
        // through an index lands on is read alone, for it would cost a whole chunk's copy.
        const bool onward =
            std::ranges::find(f->missed, offset - size) != f->missed.end() ||
            std::ranges::any_of(f->chunks, [&](const File::Chunk& c) { return c.at >= 0 && c.at + kChunk == at; });
        f->missed[f->misses++ % f->missed.size()] = offset;
        if (!onward) return false;
        chunk = std::ranges::min_element(f->chunks, {}, &File::Chunk::used);
        chunk->at = -1;
        const int rc = f->below->pMethods->xRead(f->below, f->ahead + (chunk - f->chunks.begin()) * kChunk, kChunk, at);
        sqlite3_int64 fileSize = 0;
        if (rc == SQLITE_OK) {
            chunk->size = kChunk;
        } else if (rc == SQLITE_IOERR_SHORT_READ && f->below->pMethods->xFileSize(f->below, &fileSize) == SQLITE_OK &&
                   fileSize > at) {
            chunk->size = std::min(fileSize - at, kChunk);
        } else {
            return false;
        }
        chunk->at = at;
    }
    chunk->used = ++f->uses;
    if (offset + size > at + chunk->size) return false;
    std::memcpy(data, f->ahead + (chunk - f->chunks.begin()) * kChunk + (offset - at), static_cast<std::size_t>(size));
    return true;
}

int write(sqlite3_file* file, const void* data, int size, sqlite3_int64 offset) {
    File* f = of(file);
    forgetAhead(f);
    if (!f->batches) return f->below->pMethods->xWrite(f->below, data, size, offset);
    std::lock_guard lock(f->mutex);
    const auto n = static_cast<std::size_t>(size);
    const bool follows = f->waiting > 0 && offset == f->waitingAt + static_cast<sqlite3_int64>(f->waiting);
    if (f->waiting > 0 && (!follows || f->waiting + n > kMostWaiting)) {
        if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    }
    if (!f->buffer) {
        void* p = ::mmap(nullptr, kMostWaiting, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) f->buffer = static_cast<char*>(p);
    }
    if (!f->buffer || n > kMostWaiting) return f->below->pMethods->xWrite(f->below, data, size, offset);
    if (f->waiting == 0) f->waitingAt = offset;
    std::memcpy(f->buffer + f->waiting, data, n);
    f->waiting += n;
    return SQLITE_OK;
}

int close(sqlite3_file* file) {
    File* f = of(file);
    int rc = SQLITE_OK;
    if (f->batches) {
        {
            std::lock_guard lock(logsMutex);
            logs.erase(std::remove(logs.begin(), logs.end(), f), logs.end());
        }
        std::lock_guard lock(f->mutex);
        rc = flush(f);
    }
    const int closed = f->below->pMethods ? f->below->pMethods->xClose(f->below) : SQLITE_OK;
    if (f->buffer) ::munmap(f->buffer, kMostWaiting);
    std::free(f->ahead);
    f->~File();
    return rc != SQLITE_OK ? rc : closed;
}

void shmBarrier(sqlite3_file* file) {
    File* f = of(file);
    if (f->database) {
        std::lock_guard lock(logsMutex);
        for (File* log : logs) {
            if (std::strcmp(log->database, f->database) != 0) continue;
            std::lock_guard logLock(log->mutex);
            // An error stays with the log, for its next call.
            if (const int rc = flush(log); rc != SQLITE_OK) log->lateError = rc;
        }
    }
    f->below->pMethods->xShmBarrier(f->below);
}

sqlite3_io_methods methods(int version) {
    sqlite3_io_methods m{};
    m.iVersion = version;
    m.xClose = close;
    m.xRead = [](sqlite3_file* f, void* data, int size, sqlite3_int64 offset) {
        if (of(f)->readsAhead && readAhead(of(f), data, size, offset)) return SQLITE_OK;
        return afterFlush(f, [&](sqlite3_file* b) { return b->pMethods->xRead(b, data, size, offset); });
    };
    m.xWrite = write;
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        forgetAhead(of(f));
        return afterFlush(f, [&](sqlite3_file* b) { return b->pMethods->xTruncate(b, size); });
    };
    m.xSync = [](sqlite3_file* f, int flags) {
        return afterFlush(f, [&](sqlite3_file* b) { return b->pMethods->xSync(b, flags); });
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        return afterFlush(f, [&](sqlite3_file* b) { return b->pMethods->xFileSize(b, size); });
    };
    m.xLock = [](sqlite3_file* f, int level) {
        forgetAhead(of(f));
        return belowOf(f)->pMethods->xLock(belowOf(f), level);
    };
    m.xUnlock = [](sqlite3_file* f, int level) {
        forgetAhead(of(f));
        return belowOf(f)->pMethods->xUnlock(belowOf(f), level);
    };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        return belowOf(f)->pMethods->xCheckReservedLock(belowOf(f), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        forgetAhead(of(f));
        return afterFlush(f, [&](sqlite3_file* b) { return b->pMethods->xFileControl(b, op, arg); });
    };
    m.xSectorSize = [](sqlite3_file* f) { return belowOf(f)->pMethods->xSectorSize(belowOf(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return belowOf(f)->pMethods->xDeviceCharacteristics(belowOf(f)); };
    m.xShmMap = [](sqlite3_file* f, int page, int pageSize, int extend, void volatile** out) {
        return belowOf(f)->pMethods->xShmMap(belowOf(f), page, pageSize, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        forgetAhead(of(f));
        return belowOf(f)->pMethods->xShmLock(belowOf(f), offset, n, flags);
    };
    m.xShmBarrier = shmBarrier;
    m.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
        return belowOf(f)->pMethods->xShmUnmap(belowOf(f), deleteFlag);
    };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int size, void** out) {
        return afterFlush(f, [&](sqlite3_file* b) { return b->pMethods->xFetch(b, offset, size, out); });
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* p) {
        return belowOf(f)->pMethods->xUnfetch(belowOf(f), offset, p);
    };
    return m;
}

// One table per version of the layer below: a file offers no more than the file it wraps.
const sqlite3_io_methods kMethods[] = {methods(1), methods(2), methods(3)};

int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* below = belowVfs(vfs);
    File* f = new (file) File{};
    f->base.pMethods = nullptr;
    f->below = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kBelowOffset);
    const int rc = below->xOpen(below, name, f->below, flags, outFlags);
    if (!f->below->pMethods) {
        // SQLite calls no close for a file that was not opened.
        f->~File();
        file->pMethods = nullptr;
        return rc;
    }
    if (rc == SQLITE_OK && name) {
        if (flags & SQLITE_OPEN_MAIN_DB) {
            f->database = name;
            f->readsAhead = true;
        }
        if (flags & SQLITE_OPEN_WAL) {
            f->database = sqlite3_filename_database(name);
            f->batches = true;
            std::lock_guard lock(logsMutex);
            logs.push_back(f);
        }
    }
    f->base.pMethods = &kMethods[std::clamp(f->below->pMethods->iVersion, 1, 3) - 1];
    return rc;
}

sqlite3_vfs* registered() {
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
        sqlite3_vfs v = *below;
        v.iVersion = std::min(below->iVersion, 3);
        v.szOsFile = static_cast<int>(kBelowOffset) + below->szOsFile;
        v.pNext = nullptr;
        v.zName = kName;
        v.pAppData = below;
        v.xOpen = open;
        // The layer below finds its own settings through the object it is called with.
        v.xDelete = [](sqlite3_vfs* s, const char* n, int sync) { return belowVfs(s)->xDelete(belowVfs(s), n, sync); };
        v.xAccess = [](sqlite3_vfs* s, const char* n, int how, int* out) {
            return belowVfs(s)->xAccess(belowVfs(s), n, how, out);
        };
        v.xFullPathname = [](sqlite3_vfs* s, const char* n, int size, char* out) {
            return belowVfs(s)->xFullPathname(belowVfs(s), n, size, out);
        };
        v.xDlOpen = [](sqlite3_vfs* s, const char* n) { return belowVfs(s)->xDlOpen(belowVfs(s), n); };
        v.xDlError = [](sqlite3_vfs* s, int size, char* out) { belowVfs(s)->xDlError(belowVfs(s), size, out); };
        v.xDlSym = [](sqlite3_vfs* s, void* h, const char* n) { return belowVfs(s)->xDlSym(belowVfs(s), h, n); };
        v.xDlClose = [](sqlite3_vfs* s, void* h) { belowVfs(s)->xDlClose(belowVfs(s), h); };
        v.xRandomness = [](sqlite3_vfs* s, int size, char* out) {
            return belowVfs(s)->xRandomness(belowVfs(s), size, out);
        };
        v.xSleep = [](sqlite3_vfs* s, int micros) { return belowVfs(s)->xSleep(belowVfs(s), micros); };
        v.xCurrentTime = [](sqlite3_vfs* s, double* out) { return belowVfs(s)->xCurrentTime(belowVfs(s), out); };
        v.xGetLastError = [](sqlite3_vfs* s, int size, char* out) {
            return belowVfs(s)->xGetLastError(belowVfs(s), size, out);
        };
        if (v.iVersion >= 2) {
            v.xCurrentTimeInt64 = [](sqlite3_vfs* s, sqlite3_int64* out) {
                return belowVfs(s)->xCurrentTimeInt64(belowVfs(s), out);
            };
        }
        if (v.iVersion >= 3) {
            v.xSetSystemCall = [](sqlite3_vfs* s, const char* n, sqlite3_syscall_ptr p) {
                return belowVfs(s)->xSetSystemCall(belowVfs(s), n, p);
            };
            v.xGetSystemCall = [](sqlite3_vfs* s, const char* n) {
                return belowVfs(s)->xGetSystemCall(belowVfs(s), n);
            };
            v.xNextSystemCall = [](sqlite3_vfs* s, const char* n) {
                return belowVfs(s)->xNextSystemCall(belowVfs(s), n);
            };
        }
        return v;
    }();
    static const bool ok = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    return ok ? &vfs : nullptr;
}

}  // namespace

const char* walBatchingVfs() {
    const sqlite3_vfs* vfs = registered();
    return vfs ? vfs->zName : nullptr;
}

}  // namespace cloud
