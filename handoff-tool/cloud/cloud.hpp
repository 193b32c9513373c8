// The cloud record store as the handoff tool sees it: CloudKit's model (containers, a private
// database with record zones, typed records with change tags, save policies, atomic modify with
// per-record results, paged zone changes, errors with a domain and a numeric code), so the tool's
// logic reads the same whichever store is behind it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cloud {

/// Domain of the errors that carry a CloudKit error code.
inline constexpr std::string_view kErrorDomain = "CKErrorDomain";
/// Owner name that stands for the signed-in user.
inline constexpr std::string_view kCurrentUserDefaultName = "__defaultOwner__";

/// CloudKit's error codes that the stores produce.
enum class Code : std::int64_t {
    InternalError = 1,
    PartialFailure = 2,
    NetworkUnavailable = 3,
    NetworkFailure = 4,
    BadContainer = 5,
    ServiceUnavailable = 6,
    RequestRateLimited = 7,
    MissingEntitlement = 8,
    NotAuthenticated = 9,
    PermissionFailure = 10,
    UnknownItem = 11,
    InvalidArguments = 12,
    ServerRecordChanged = 14,
    OperationCancelled = 20,
    ChangeTokenExpired = 21,
    BatchRequestFailed = 22,
    ZoneBusy = 23,
    QuotaExceeded = 25,
    ZoneNotFound = 26,
};

struct Record;

struct Error {
    std::string domain;
    std::int64_t code = 0;
    /// Human-readable text in the user's language.
    std::string localizedDescription;
    /// With ServerRecordChanged: the record as the server holds it.
    std::shared_ptr<const Record> serverRecord;

    bool isCloudKit() const { return domain == kErrorDomain; }
    bool is(Code c) const { return isCloudKit() && code == static_cast<std::int64_t>(c); }
};

/// An error of the CloudKit domain.
Error cloudKitError(Code code, std::string description);

template <class T>
using Result = std::expected<T, Error>;

struct ZoneId {
    std::string zoneName;
    std::string ownerName;
    auto operator<=>(const ZoneId&) const = default;
};

struct RecordId {
    std::string recordName;
    ZoneId zoneId;
    auto operator<=>(const RecordId&) const = default;
};

/// A point in time, in seconds since 1970-01-01T00:00:00Z.
struct Date {
    double secondsSince1970 = 0;
    auto operator<=>(const Date&) const = default;
};

using Bytes = std::vector<std::uint8_t>;

/// A field value: text, bytes, 64-bit integer or date.
using Value = std::variant<std::string, Bytes, std::int64_t, Date>;
using Fields = std::map<std::string, Value, std::less<>>;

/// The value of `key` when it is present and of type T.
template <class T>
const T* get(const Fields& fields, std::string_view key) {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
}

struct Record {
    std::string recordType;
    RecordId recordId;
    Fields values;
    /// Encrypted by the service with the user's keys.
    Fields encryptedValues;
    /// Set by the server on every save; a record that was never saved has none.
    std::optional<std::string> recordChangeTag;
};

/// A record to delete: by its identifier alone, only when it is of a given type, or only while the
/// store still holds the version that was read. A record of another type counts as missing and
/// is left alone. Deleting a record changed since it was read fails with ServerRecordChanged (and
/// the record as the server holds it); one gone since then, with UnknownItem.
struct RecordDeletion {
    // Implicit: a plain identifier is a plain deletion.
    RecordDeletion(RecordId id) : recordId(std::move(id)) {}  // NOLINT(google-explicit-constructor)
    /// Deletes the record only when it is of type `type`.
    static RecordDeletion ofType(RecordId id, std::string type) {
        RecordDeletion d(std::move(id));
        d.recordType = std::move(type);
        return d;
    }
    /// Deletes `record` only while it is unchanged.
    static RecordDeletion ifUnchanged(const Record& record) {
        RecordDeletion d = ofType(record.recordId, record.recordType);
        d.recordChangeTag = record.recordChangeTag;
        return d;
    }

    RecordId recordId;
    /// When set, the type the record must have.
    std::optional<std::string> recordType;
    /// When set, the change tag the record must still have.
    std::optional<std::string> recordChangeTag;
};

struct RecordZone {
    ZoneId zoneId;
    auto operator<=>(const RecordZone&) const = default;
};

enum class AccountStatus : int {
    CouldNotDetermine = 0,
    Available = 1,
    Restricted = 2,
    NoAccount = 3,
    TemporarilyUnavailable = 4,
};

enum class SavePolicy : int {
    /// Save only when the server's record has the change tag the saved record carries; a record
    /// without a tag saves only when no record of its name exists.
    IfServerRecordUnchanged = 0,
    /// Write every key, replacing the server's record.
    AllKeys = 2,
};

/// Where a reading of a zone's changes stopped; opaque to callers.
struct ChangeToken {
    std::string opaque;
};

struct ModifyRecordsResult {
    std::map<RecordId, Result<Record>> saveResults;
    std::map<RecordId, Result<void>> deleteResults;
};

struct ModifyZonesResult {
    std::map<ZoneId, Result<RecordZone>> saveResults;
};

/// One page of a zone's changes.
struct ZoneChanges {
    /// Changed records in the order of their changes, each the record or a per-record failure.
    std::vector<std::pair<RecordId, Result<Record>>> modificationResults;
    std::vector<RecordId> deletions;
    ChangeToken changeToken;
    bool moreComing = false;
};

/// Called with each changed record of a page, in the order of their changes: the record, or its
/// per-record failure. Valid only during the call, which may move from it.
using RecordWasChanged = std::function<void(const RecordId&, Result<Record>&)>;

/// A user's private database. Every call blocks until the store has answered; a call that fails
/// as a whole returns its error, a call that returns may still hold per-record failures.
class Database {
public:
    virtual ~Database() = default;

    /// The record; UnknownItem when there is none, ZoneNotFound when its zone does not exist.
    virtual Result<Record> fetchRecord(const RecordId& id) = 0;

    /// Saves and deletes records. Atomically: when any record fails, nothing is applied, that record
    /// reports its own error and every other record BatchRequestFailed. Deleting a record that does
    /// not exist succeeds, unless the deletion names a change tag. A record in a zone that does not
    /// exist fails with ZoneNotFound. Every check and change happens as one step against other
    /// writers, so a change tag checked is the one deleted.
    virtual Result<ModifyRecordsResult> modifyRecords(const std::vector<Record>& saving,
                                                      const std::vector<RecordDeletion>& deleting, SavePolicy policy,
                                                      bool atomically) = 0;

    /// Saves zones: creates the missing ones and leaves existing ones and their records as they are.
    virtual Result<ModifyZonesResult> modifyRecordZones(const std::vector<RecordZone>& saving) = 0;

    /// The zone's changes after `since` (from its beginning when none), one page per call: follow
    /// `changeToken` while `moreComing`. ZoneNotFound when the zone does not exist. The page's
    /// records go to `recordWasChanged` one at a time as the store reads them, so that a store may
    /// make each from the one before and a page of documents is never held whole;
    /// `modificationResults` stays empty. `recordWasChanged` must not call the database. When the
    /// call fails, the records it handed over are no page of changes.
    virtual Result<ZoneChanges> fetchRecordZoneChanges(const ZoneId& zone, const std::optional<ChangeToken>& since,
                                                       const RecordWasChanged& recordWasChanged) = 0;

    /// The same page with its records held in `modificationResults`.
    Result<ZoneChanges> recordZoneChanges(const ZoneId& zone, const std::optional<ChangeToken>& since) {
        std::vector<std::pair<RecordId, Result<Record>>> changed;
        auto page = fetchRecordZoneChanges(zone, since, [&](const RecordId& id, Result<Record>& record) {
            changed.emplace_back(id, std::move(record));
        });
        if (page) page->modificationResults = std::move(changed);
        return page;
    }
};

class Container {
public:
    virtual ~Container() = default;
    virtual const std::string& containerIdentifier() const = 0;
    /// Whether the user's account can be used; makes no change to any database.
    virtual Result<AccountStatus> accountStatus() = 0;
    virtual Database& privateCloudDatabase() = 0;
};

}  // namespace cloud
