// The rules of a records modification, shared by every store so that they all answer alike:
// save policies, record types, zones that must exist, and all-or-nothing application.
#pragma once

#include <functional>

#include "cloud.hpp"

namespace cloud {

/// What a store offers the shared modification rules. Reads see the state before the request;
/// writes happen only after every record has been checked.
class RecordTable {
public:
    virtual ~RecordTable() = default;
    virtual Result<bool> zoneExists(const ZoneId& zone) = 0;
    virtual Result<std::optional<Record>> load(const RecordId& id) = 0;
    /// The record's type, name and change tag without its fields: all that the checks read. A store
    /// that reads no less for it need not say.
    virtual Result<std::optional<Record>> loadHead(const RecordId& id) { return load(id); }
    /// Writes the record whole; returns it as stored, with its new change tag.
    virtual Result<Record> store(const Record& record) = 0;
    /// Removes the record; nothing happens when there is none.
    virtual Result<void> erase(const RecordId& id) = 0;
};

/// A store's own reason to refuse one record of a request (used by the fake store to inject
/// failures); none means the record is checked by the rules alone.
using RecordVeto = std::function<std::optional<Error>(const RecordId& id, bool deleting)>;

/// Checks every record, then applies what may be applied. A failure of the table itself fails the
/// whole call; the caller then undoes whatever was written (the SQLite store rolls back).
Result<ModifyRecordsResult> applyModify(RecordTable& table, const std::vector<Record>& saving,
                                        const std::vector<RecordDeletion>& deleting, SavePolicy policy, bool atomically,
                                        const RecordVeto& veto = {});

/// Whether `incoming` may replace `existing` (none when no record of that name is stored).
std::optional<Error> checkSave(const Record* existing, const Record& incoming, SavePolicy policy);

/// Whether `deletion` may remove `existing` (none when no record of that name and of the type the
/// deletion names is stored).
std::optional<Error> checkDelete(const Record* existing, const RecordDeletion& deletion);

/// The change number a zone-changes page starts after: 0 without a token, else the token's
/// decimal number; a token that is not one gives ChangeTokenExpired.
Result<std::int64_t> changeNumberAfter(const std::optional<ChangeToken>& since);

}  // namespace cloud
