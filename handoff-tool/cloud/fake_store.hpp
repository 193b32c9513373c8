// An in-memory container and private database with the same rules as the SQLite store, for tests:
// it can be seeded with any records, told to fail any call or any record with any error, and it
// records every call it was asked to make.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud.hpp"
#include "modify.hpp"

namespace cloud {

enum class Call { AccountStatus, FetchRecord, ModifyRecords, ModifyRecordZones, RecordZoneChanges };

/// What one call asked for (names of the records or zones saved and deleted).
struct CallLog {
    Call call;
    std::vector<std::string> saved;
    std::vector<std::string> deleted;
    std::optional<SavePolicy> policy;
    bool atomically = false;
};

/// Where a record's injected failure shows.
enum class RecordStep { Save, Delete, Change };

class FakeCloud final : public Container, public Database, private RecordTable {
public:
    explicit FakeCloud(std::string containerId = "iCloud.com.orvento.clipvane");

    // Container
    const std::string& containerIdentifier() const override { return containerId_; }
    Result<AccountStatus> accountStatus() override;
    Database& privateCloudDatabase() override { return *this; }

    // Database
    Result<Record> fetchRecord(const RecordId& id) override;
    Result<ModifyRecordsResult> modifyRecords(const std::vector<Record>& saving,
                                              const std::vector<RecordDeletion>& deleting, SavePolicy policy,
                                              bool atomically) override;
    Result<ModifyZonesResult> modifyRecordZones(const std::vector<RecordZone>& saving) override;
    Result<ZoneChanges> fetchRecordZoneChanges(const ZoneId& zone, const std::optional<ChangeToken>& since,
                                               const RecordWasChanged& recordWasChanged) override;

    // Set-up and inspection.
    void setAccountStatus(AccountStatus status) { status_ = status; }
    void setPageSize(int records) { pageSize_ = records; }
    void addZone(const ZoneId& zone);
    bool hasZone(const ZoneId& zone) const { return zones_.contains(zone); }
    /// Stores the record as given (its zone is created when missing); returns it with its new tag.
    Record put(Record record);
    std::optional<Record> record(const RecordId& id) const;
    /// Every record of the zone, in the order of their last changes.
    std::vector<Record> records(const ZoneId& zone) const;
    const std::vector<CallLog>& calls() const { return calls_; }
    void clearCalls() { calls_.clear(); }

    // Faults.
    /// After `skip` calls of that kind succeed, the next `times` of them fail with `error` (every
    /// later one when `times` is negative).
    void failCall(Call call, Error error, int skip = 0, int times = 1);
    /// The record named `recordName` fails with `error` at `step`. In a modification the atomic rule
    /// holds (nothing is applied; the other records report BatchRequestFailed) unless `reportOnly`:
    /// then the request is applied as if the record had succeeded, and only its reported result is
    /// the error, as a server that loses an answer would.
    void failRecord(std::string recordName, RecordStep step, Error error, bool reportOnly = false);
    void clearFaults();

private:
    struct Stored {
        Record record;
        std::int64_t change = 0;
    };
    struct Zone {
        std::map<std::string, Stored> records;
        std::map<std::string, std::int64_t> deletions;
        std::int64_t changes = 0;
    };
    struct CallFault {
        Call call;
        Error error;
        int skip;
        int times;
    };
    struct RecordFault {
        std::string recordName;
        RecordStep step;
        Error error;
        bool reportOnly;
    };

    std::optional<Error> takeCallFault(Call call);
    const RecordFault* recordFault(const std::string& name, RecordStep step) const;

    // RecordTable
    Result<bool> zoneExists(const ZoneId& zone) override { return hasZone(zone); }
    Result<std::optional<Record>> load(const RecordId& id) override { return record(id); }
    Result<Record> store(const Record& record) override;
    Result<void> erase(const RecordId& id) override;

    std::string containerId_;
    AccountStatus status_ = AccountStatus::Available;
    int pageSize_ = 400;
    std::map<ZoneId, Zone> zones_;
    std::vector<CallFault> callFaults_;
    std::vector<RecordFault> recordFaults_;
    std::vector<CallLog> calls_;
};

}  // namespace cloud
