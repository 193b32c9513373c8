/*
 * Chooses the container's backend afresh on each call from one environment variable, with SQLite
 * as the fallback.
 */
#include "open_store.hpp"

#include <cstdlib>

#include "postgres_store.hpp"
#include "sqlite_store.hpp"

namespace cloud {

std::shared_ptr<Container> openStore(const std::string& containerId) {
    // The null test must come first, since isPostgresUri builds a string_view from the pointer; a
    // set value without a PostgreSQL scheme also falls through to SQLite.
    if (const char* setting = std::getenv(kStoreEnvironmentVariable); setting && isPostgresUri(setting)) {
        return openPostgresContainer(containerId, PostgresOptions{setting});
    }
    return openSqliteContainer(containerId, SqliteOptions{defaultStorePath(containerId)});
}

}  // namespace cloud
