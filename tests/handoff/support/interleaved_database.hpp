// A database that hands every call on to another one, after running the test's step for it: so
// another Mac's requests can be slipped in between the calls of one operation, at a chosen point.
#pragma once

#include <functional>
#include <map>

#include "cloud/fake_store.hpp"

namespace handoff_test {

class InterleavedDatabase final : public cloud::Database {
public:
    /// Runs before each call with the call's kind and how many calls of that kind came before it.
    using Step = std::function<void(cloud::Call call, int earlier)>;

    InterleavedDatabase(cloud::Database& inner, Step before) : inner_(inner), before_(std::move(before)) {}

    cloud::Result<cloud::Record> fetchRecord(const cloud::RecordId& id) override {
        step(cloud::Call::FetchRecord);
        return inner_.fetchRecord(id);
    }
    cloud::Result<cloud::ModifyRecordsResult> modifyRecords(const std::vector<cloud::Record>& saving,
                                                            const std::vector<cloud::RecordDeletion>& deleting,
                                                            cloud::SavePolicy policy, bool atomically) override {
        step(cloud::Call::ModifyRecords);
        return inner_.modifyRecords(saving, deleting, policy, atomically);
    }
    cloud::Result<cloud::ModifyZonesResult> modifyRecordZones(const std::vector<cloud::RecordZone>& saving) override {
        step(cloud::Call::ModifyRecordZones);
        return inner_.modifyRecordZones(saving);
    }
    cloud::Result<cloud::ZoneChanges> fetchRecordZoneChanges(const cloud::ZoneId& zone,
                                                             const std::optional<cloud::ChangeToken>& since,
                                                             const cloud::RecordWasChanged& recordWasChanged) override {
        step(cloud::Call::RecordZoneChanges);
        return inner_.fetchRecordZoneChanges(zone, since, recordWasChanged);
    }

    int count(cloud::Call call) const {
        auto it = counts_.find(call);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    void step(cloud::Call call) {
        const int earlier = counts_[call]++;
        if (before_) before_(call, earlier);
    }

    cloud::Database& inner_;
    Step before_;
    std::map<cloud::Call, int> counts_;
};

}  // namespace handoff_test
