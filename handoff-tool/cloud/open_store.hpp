// Which store the tool works on.
#pragma once

#include <memory>
#include <string>

#include "cloud.hpp"

namespace cloud {

/// The container's store as kStoreEnvironmentVariable says: the PostgreSQL server of a connection
/// URI, else the SQLite file of defaultStorePath. Nothing is opened or contacted yet.
std::shared_ptr<Container> openStore(const std::string& containerId);

}  // namespace cloud
