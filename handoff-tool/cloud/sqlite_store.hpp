// The default store: the containers' private databases kept in SQLite files on this computer, one
// file per container. Every modification is one SQLite transaction, so processes that share a
// file see each other's requests whole and in some order, as Macs sharing an iCloud account do.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "cloud.hpp"

namespace cloud {

/// Environment variable naming the store file to use instead of the container's own.
inline constexpr const char* kStoreEnvironmentVariable = "CLIPVANE_SYNC_STORE";

struct SqliteOptions {
    std::filesystem::path file;
    /// Changed records handed out per page of zone changes.
    int pageSize = 400;
    /// How long a request waits for another process's transaction before it fails as busy.
    std::chrono::milliseconds busyTimeout{10000};
};

/// The container whose private database is the SQLite file `options.file`. The file is opened on
/// the first database request (created with mode 0600, its folders with 0700); the account status
/// is always "available" and never touches the file.
std::shared_ptr<Container> openSqliteContainer(std::string containerId, SqliteOptions options);

/// The store file of a container: the file named by kStoreEnvironmentVariable when that is set and
/// not empty, else "<containerId>.sqlite" (unsafe characters %-encoded) in the folder
/// "Library/Application Support/clipvane-sync" of the user's home folder.
std::filesystem::path defaultStorePath(const std::string& containerId);

}  // namespace cloud
