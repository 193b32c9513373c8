/*
 * Keeps zones of records in memory and answers the database calls from them. A call is logged
 * first, then checked against the injected call faults, and only then reaches the zones, so a call
 * failed that way shows in the log and changes nothing. Modifications run through applyModify,
 * which calls back into store and erase. Those two advance one counter per zone, whose values
 * serve as change tags, deletion numbers and page tokens.
 */
#include "fake_store.hpp"
#include "modify.hpp"

#include <algorithm>

namespace cloud {

FakeCloud::FakeCloud(std::string containerId) : containerId_(std::move(containerId)) {}

void FakeCloud::failCall(Call call, Error error, int skip, int times) {
    callFaults_.push_back(CallFault{call, std::move(error), skip, times});
}

void FakeCloud::failRecord(std::string recordName, RecordStep step, Error error, bool reportOnly) {
    recordFaults_.push_back(RecordFault{std::move(recordName), step, std::move(error), reportOnly});
}

void FakeCloud::clearFaults() {
    callFaults_.clear();
    recordFaults_.clear();
}

// Faults are tried in the order they were added, and the first one that is due wins. With skip 1
// and times 2, the first call only lowers skip to 0, the second and third fail, and the fourth
// passes because times has reached 0.
std::optional<Error> FakeCloud::takeCallFault(Call call) {
    for (CallFault& f : callFaults_) {
        if (f.call != call || f.times == 0) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.times > 0) --f.times;
        return f.error;
    }
    return std::nullopt;
}

// Unlike a call fault, a record fault is not used up by a match. The pointer leads into
// recordFaults_, so it holds only until a fault is added or the faults are cleared.
const FakeCloud::RecordFault* FakeCloud::recordFault(const std::string& name, RecordStep step) const {
    for (const RecordFault& f : recordFaults_) {
        if (f.recordName == name && f.step == step) return &f;
    }
    return nullptr;
}

void FakeCloud::addZone(const ZoneId& zone) { zones_.try_emplace(zone); }

// Bypasses the checks of applyModify, so neither the record's tag nor a change of type can refuse
// it. The zone is added first because store looks it up with at(), which throws for an unknown
// zone.
Record FakeCloud::put(Record record) {
    addZone(record.recordId.zoneId);
    return *store(record);
}

std::optional<Record> FakeCloud::record(const RecordId& id) const {
    auto zone = zones_.find(id.zoneId);
    if (zone == zones_.end()) return std::nullopt;
    auto it = zone->second.records.find(id.recordName);
    if (it == zone->second.records.end()) return std::nullopt;
    return it->second.record;
}

std::vector<Record> FakeCloud::records(const ZoneId& zoneId) const {
    std::vector<const Stored*> found;
    if (auto zone = zones_.find(zoneId); zone != zones_.end()) {
        for (const auto& [name, stored] : zone->second.records) found.push_back(&stored);
    }
    std::ranges::sort(found, {}, &Stored::change);
    std::vector<Record> out;
    for (const Stored* s : found) out.push_back(s->record);
    return out;
}

Result<Record> FakeCloud::store(const Record& record) {
    Zone& zone = zones_.at(record.recordId.zoneId);
    // With the counter at 4, the record gets change 5 and the tag "5", whatever tag it came with.
    const std::int64_t change = ++zone.changes;
    Record stored = record;
    stored.recordChangeTag = std::to_string(change);
    zone.records.insert_or_assign(record.recordId.recordName, Stored{stored, change});
    // A name stands either among the records or among the deletions, not in both. Without this
    // line, a record saved again after its deletion would still be reported as deleted.
    zone.deletions.erase(record.recordId.recordName);
    return stored;
}

Result<void> FakeCloud::erase(const RecordId& id) {
    Zone& zone = zones_.at(id.zoneId);
    // Only a real removal takes a change number, so erasing an absent name adds nothing to the
    // zone's changes.
    if (zone.records.erase(id.recordName) > 0) zone.deletions[id.recordName] = ++zone.changes;
    return {};
}

Result<AccountStatus> FakeCloud::accountStatus() {
    calls_.push_back(CallLog{Call::AccountStatus});
    if (auto fault = takeCallFault(Call::AccountStatus)) return std::unexpected(*fault);
    return status_;
}

Result<Record> FakeCloud::fetchRecord(const RecordId& id) {
    calls_.push_back(CallLog{Call::FetchRecord, {id.recordName}});
    if (auto fault = takeCallFault(Call::FetchRecord)) return std::unexpected(*fault);
    if (!hasZone(id.zoneId)) {
        return std::unexpected(
            cloudKitError(Code::ZoneNotFound, "The zone \"" + id.zoneId.zoneName + "\" does not exist."));
    }
    auto found = record(id);
    if (!found) return std::unexpected(cloudKitError(Code::UnknownItem, "The record does not exist."));
    return *found;
}

Result<ModifyRecordsResult> FakeCloud::modifyRecords(const std::vector<Record>& saving,
                                                     const std::vector<RecordDeletion>& deleting, SavePolicy policy,
                                                     bool atomically) {
    CallLog log{Call::ModifyRecords, {}, {}, policy, atomically};
    for (const Record& r : saving) log.saved.push_back(r.recordId.recordName);
    for (const RecordDeletion& d : deleting) log.deleted.push_back(d.recordId.recordName);
    calls_.push_back(std::move(log));
    if (auto fault = takeCallFault(Call::ModifyRecords)) return std::unexpected(*fault);

    auto veto = [this](const RecordId& id, bool isDelete) -> std::optional<Error> {
        const RecordFault* f = recordFault(id.recordName, isDelete ? RecordStep::Delete : RecordStep::Save);
        // A reportOnly fault is held back here so that the record is applied; its error replaces
        // the result once applyModify has returned.
        if (f && !f->reportOnly) return f->error;
        return std::nullopt;
    };
    auto result = applyModify(*this, saving, deleting, policy, atomically, veto);
    if (!result) return result;
    for (auto& [id, r] : result->saveResults) {
        const RecordFault* f = recordFault(id.recordName, RecordStep::Save);
        if (f && f->reportOnly) r = std::unexpected(f->error);
    }
    for (auto& [id, r] : result->deleteResults) {
        const RecordFault* f = recordFault(id.recordName, RecordStep::Delete);
        if (f && f->reportOnly) r = std::unexpected(f->error);
    }
    return result;
}

Result<ModifyZonesResult> FakeCloud::modifyRecordZones(const std::vector<RecordZone>& saving) {
    CallLog log{Call::ModifyRecordZones};
    for (const RecordZone& z : saving) log.saved.push_back(z.zoneId.zoneName);
    calls_.push_back(std::move(log));
    if (auto fault = takeCallFault(Call::ModifyRecordZones)) return std::unexpected(*fault);
    ModifyZonesResult result;
    for (const RecordZone& z : saving) {
        addZone(z.zoneId);
        result.saveResults.emplace(z.zoneId, z);
    }
    return result;
}

Result<ZoneChanges> FakeCloud::fetchRecordZoneChanges(const ZoneId& zoneId, const std::optional<ChangeToken>& since,
                                                      const RecordWasChanged& recordWasChanged) {
    calls_.push_back(CallLog{Call::RecordZoneChanges});
    if (auto fault = takeCallFault(Call::RecordZoneChanges)) return std::unexpected(*fault);
    auto zone = zones_.find(zoneId);
    if (zone == zones_.end()) {
        return std::unexpected(
            cloudKitError(Code::ZoneNotFound, "The zone \"" + zoneId.zoneName + "\" does not exist."));
    }
    const auto start = changeNumberAfter(since);
    if (!start) return std::unexpected(start.error());
    const std::int64_t after = *start;
    std::vector<const Stored*> changed;
    for (const auto& [name, stored] : zone->second.records) {
        if (stored.change > after) changed.push_back(&stored);
    }
    std::ranges::sort(changed, {}, &Stored::change);

    ZoneChanges page;
    // A page has room for at least one record: a size of 0 would set moreComing with no last
    // record to take the token from.
    const std::size_t count = std::min(changed.size(), static_cast<std::size_t>(std::max(pageSize_, 1)));
    page.moreComing = count < changed.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Record& r = changed[i]->record;
        // This is a copy, so a callback that moves from it leaves the stored record intact.
        Result<Record> result = r;
        if (const RecordFault* f = recordFault(r.recordId.recordName, RecordStep::Change)) {
            result = std::unexpected(f->error);
        }
        recordWasChanged(r.recordId, result);
    }
    // Deletions are held back to the page that covers their number. With records changed at 3, 5
    // and 8, a deletion at 6 and a page size of 2, the first page ends at 5 without the deletion;
    // the second starts after 5, brings record 8 and ends at the zone's counter, 8, so it includes
    // the deletion.
    const std::int64_t upTo = page.moreComing ? changed[count - 1]->change : zone->second.changes;
    for (const auto& [name, change] : zone->second.deletions) {
        if (change > after && change <= upTo) page.deletions.push_back(RecordId{name, zoneId});
    }
    page.changeToken = ChangeToken{std::to_string(upTo)};
    return page;
}

}  // namespace cloud
