// The networked store: the containers' private databases on a PostgreSQL server that many
// machines share, as Macs share an iCloud account. One database serves every container and every
// login; a login's records are its own private database. Each modification is one transaction
// with the zone it changes locked, so the machines' requests apply whole and one after another.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cloud.hpp"

namespace cloud {

/// Whether a store setting is a PostgreSQL connection URI ("postgresql://" or "postgres://", the
/// scheme in any case) rather than a file path.
bool isPostgresUri(std::string_view setting);

struct PostgresOptions {
    /// A libpq connection URI. It may hold a password: no error text ever shows it.
    std::string uri;
    /// Changed records handed out per page of zone changes.
    int pageSize = 400;
    /// How long a request waits for a zone or record another machine is changing; then it fails as
    /// busy, without another try.
    std::chrono::milliseconds lockTimeout{10000};
    /// How often a transaction undone by a serialization failure or a deadlock is tried in all; the
    /// last one fails the request as busy.
    int conflictAttempts = 4;
    /// The pause after a conflict, growing with each try.
    std::chrono::milliseconds conflictBackoff{15};
    /// How long a connection attempt may take, unless the URI sets "connect_timeout" itself.
    std::chrono::milliseconds connectTimeout{10000};
    /// How long a request waits for a server that neither answers nor takes what is sent (stopped,
    /// or cut off without a word); then the connection is dropped and the request fails as
    /// offline. Sent data unacknowledged for as long also ends the connection (TCP_USER_TIMEOUT).
    std::chrono::milliseconds replyTimeout{60000};
};

/// The container whose private database lives on the server of `options.uri`. Nothing connects
/// before the first call. The tables are made (or checked for their version) on the first
/// database request; the account status logs in and has the server answer once, without looking
/// at the tables: "available", or "no_account" when the server refuses the login.
std::shared_ptr<Container> openPostgresContainer(std::string containerId, PostgresOptions options);

}  // namespace cloud
