#include "operations.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "codec.hpp"
#include "wire.hpp"
#include "records.hpp"

namespace handoff {
namespace {

Reply success() { return Reply{{"ok", true}}; }

Reply failureWithDetail(const cloud::Error& error) {
    return Reply{{"ok", false}, {"error", errorCode(error)}, {"detail", error.localizedDescription}};
}

std::string accountText(cloud::AccountStatus status) {
    switch (status) {
        case cloud::AccountStatus::Available: return "available";
        case cloud::AccountStatus::Restricted: return "restricted";
        case cloud::AccountStatus::NoAccount: return "no_account";
        case cloud::AccountStatus::TemporarilyUnavailable: return "temporarily_unavailable";
        default: return "unknown";
    }
}

// The per-record result for `id`, when the store reported one.
template <class Map>
auto* resultFor(Map& results, const cloud::RecordId& id) {
    auto it = results.find(id);
    return it == results.end() ? nullptr : &it->second;
}

/// How often "fetch" sends its stale receipts, when some of them changed meanwhile.
constexpr int kClearAttempts = 3;

// Deletes the stale receipts that are still as they were read, in one atomic request. A receipt
// changed or removed since then (released, and perhaps claimed again by another Mac, while the
// fetch ran) stays, and the others are sent again without it. Returns how many were cleared: those
// of the last request, unless the store refused it for a receipt that changed.
std::size_t clearStaleReceipts(cloud::Database& db, std::vector<cloud::RecordDeletion> batch) {
    for (int attempt = 0; attempt < kClearAttempts && !batch.empty(); ++attempt) {
        auto modified = db.modifyRecords({}, batch, cloud::SavePolicy::IfServerRecordUnchanged, true);
        // Clearing is best effort, and a failed request still counts as asked for: a receipt that
        // stays is found and counted again next time.
        if (!modified) return batch.size();
        const auto changed = std::ranges::remove_if(batch, [&](const cloud::RecordDeletion& d) {
            const auto* result = resultFor(modified->deleteResults, d.recordId);
            return result && !*result &&
                   (result->error().is(cloud::Code::ServerRecordChanged) ||
                    result->error().is(cloud::Code::UnknownItem));
        });
        if (changed.empty()) return batch.size();
        batch.erase(changed.begin(), changed.end());
    }
    // Every request was refused for a changed receipt, so nothing was deleted.
    return 0;
}

}  // namespace

Reply failure(const std::string& code) { return Reply{{"ok", false}, {"error", code}}; }

Reply status(const ToolState& state) {
    auto account = state.cloudContainer->accountStatus();
    if (!account) return failure(errorCode(account.error()));
    return Reply{{"ok", true}, {"account", accountText(*account)}, {"container", state.containerId}};
}

Answer fetch(const ToolState& state) {
    // The zone's receipts and handoffs in the order first seen, each in the latest version seen: a
    // record changed while the fetch runs shows again on a later page. A record's place holds its
    // project's text, or none when it lists no project (a receipt, a handoff without a document);
    // receipts are kept aside by place for the stale check. A project is written as it is read, so
    // that each page's records (documents included) can go before the next page comes.
    // A deque: growing it never moves (nor touches again) what it holds.
    std::deque<std::optional<Spool::Piece>> items;
    ListedProjects listed;
    std::map<std::size_t, cloud::Record> receipts;
    // By record name (one zone only); a fetch of many records looks up each, and an open table finds
    // it with one probe instead of a walk through nodes of its own.
    boost::unordered_flat_map<std::string, std::size_t> position;
    std::optional<cloud::ChangeToken> token;
    const cloud::Date now = state.now();

    const auto changed = [&](const cloud::RecordId& id, cloud::Result<cloud::Record>& result) {
        if (!result || (result->recordType != kReceiptType && result->recordType != kHandoffType)) return;
        const auto [at, first] = position.try_emplace(id.recordName, items.size());
        const std::size_t place = at->second;
        if (first) items.emplace_back();
        items[place].reset();
        receipts.erase(place);
        cloud::Record& r = *result;
        if (r.recordType == kReceiptType) {
            receipts.emplace(place, std::move(r));
            return;
        }
        const auto doc = r.encryptedValues.find("doc");
        const cloud::Bytes* bytes = doc == r.encryptedValues.end() ? nullptr : std::get_if<cloud::Bytes>(&doc->second);
        if (!bytes) return;
        Project project{r.recordId.recordName, *bytes, std::nullopt, std::nullopt};
        // A date that no text can hold is left out, like one that is not a date.
        if (const auto* sentAt = cloud::get<cloud::Date>(r.values, "sentAt")) project.sentAt = iso8601(*sentAt);
        if (const auto* minReader = cloud::get<std::int64_t>(r.values, "minReader")) project.minReader = *minReader;
        items[place] = listed.keep(project);
    };
    for (;;) {
        auto page = state.privateDatabase->fetchRecordZoneChanges(state.zoneId, token, changed);
        if (!page) {
            const std::string code = errorCode(page.error());
            if (code == "empty") return Reply{{"ok", true}, {"projects", Reply::array()}};
            return failure(code);
        }
        if (!page->moreComing) break;
        token = page->changeToken;
    }

    listed.order.reserve(items.size() - receipts.size());
    for (const auto& item : items) {
        if (item) listed.order.push_back(*item);
    }
    items = {};
    std::vector<cloud::RecordDeletion> stale;
    for (const auto& [place, r] : receipts) {
        const auto* openedAt = cloud::get<cloud::Date>(r.values, "openedAt");
        if (openedAt && now.secondsSince1970 - openedAt->secondsSince1970 > state.staleReceiptAge) {
            stale.push_back(cloud::RecordDeletion::ifUnchanged(r));
        }
    }

    const std::size_t cleared = clearStaleReceipts(*state.privateDatabase, std::move(stale));
    return Answer(Reply{{"ok", true}, {"receiptsCleared", cleared}}, std::move(listed));
}

Reply claim(const ToolState& state, const std::string& record, const std::string& openedOn) {
    const cloud::Record receipt = makeReceipt(state, record, openedOn);
    const std::string& cut = *cloud::get<std::string>(receipt.values, "openedOn");
    auto modified =
        state.privateDatabase->modifyRecords({receipt}, {}, cloud::SavePolicy::IfServerRecordUnchanged, true);
    if (!modified) return failure(errorCode(modified.error()));
    const auto* saved = resultFor(modified->saveResults, receipt.recordId);
    if (!saved || *saved) return success();
    const cloud::Error& error = saved->error();
    if (!error.is(cloud::Code::ServerRecordChanged)) return failure(errorCode(error));
    std::string other = "another Mac";
    if (error.serverRecord) {
        if (const auto* name = cloud::get<std::string>(error.serverRecord->values, "openedOn")) other = *name;
    }
    if (other == cut) return success();
    return Reply{{"ok", false}, {"error", "taken"}, {"openedOn", other}};
}

Reply release(const ToolState& state, const std::string& record, const std::string& openedOn) {
    const std::string cut = cutOpenedOn(openedOn);
    const cloud::RecordId id = receiptId(state, record);
    auto fetched = state.privateDatabase->fetchRecord(id);
    if (!fetched) {
        const std::string code = errorCode(fetched.error());
        return code == "empty" ? success() : failure(code);
    }
    // A record of another type under the receipt's name is no receipt: as if there were none.
    if (fetched->recordType != kReceiptType) return success();
    const auto* holder = cloud::get<std::string>(fetched->values, "openedOn");
    if (!holder || *holder != cut) return success();
    // Only the receipt as read: one that another Mac took over since then is no longer this Mac's.
    auto modified = state.privateDatabase->modifyRecords({}, {cloud::RecordDeletion::ifUnchanged(*fetched)},
                                                         cloud::SavePolicy::IfServerRecordUnchanged, true);
    if (!modified) {
        const std::string code = errorCode(modified.error());
        return code == "empty" ? success() : failure(code);
    }
    return success();
}

Reply done(const ToolState& state, const std::string& record, const std::string& openedOn) {
    const cloud::RecordId handoff = handoffId(state, record);
    const cloud::Record receipt = makeReceipt(state, record, openedOn);
    // Only a "Handoff" record goes: a receipt named like the project ("done" of "receipt-p1") stays.
    auto modified = state.privateDatabase->modifyRecords(
        {receipt}, {cloud::RecordDeletion::ofType(handoff, std::string(kHandoffType))}, cloud::SavePolicy::AllKeys,
        true);
    if (!modified) return failure(errorCode(modified.error()));
    if (const auto* saved = resultFor(modified->saveResults, receipt.recordId); saved && !*saved) {
        return failureWithDetail(saved->error());
    }
    if (const auto* deleted = resultFor(modified->deleteResults, handoff); deleted && !*deleted) {
        const std::string code = errorCode(deleted->error());
        if (code != "empty") return failure(code);
    }
    return success();
}

Reply send(const ToolState& state, const std::string& record, cloud::Bytes document, std::int64_t minReader,
           std::int64_t schemaVersion) {
    auto zone = state.privateDatabase->modifyRecordZones({cloud::RecordZone{state.zoneId}});
    if (!zone) return failure(errorCode(zone.error()));

    cloud::Record handoff;
    handoff.recordType = kHandoffType;
    handoff.recordId = handoffId(state, record);
    handoff.encryptedValues.emplace("doc", std::move(document));
    handoff.values.emplace("sentAt", state.now());
    handoff.values.emplace("minReader", minReader);
    handoff.values.emplace("schemaVersion", schemaVersion);
    const cloud::RecordId id = handoff.recordId;

    auto modified = state.privateDatabase->modifyRecords({std::move(handoff)}, {}, cloud::SavePolicy::AllKeys, true);
    if (!modified) return failure(errorCode(modified.error()));
    if (const auto* saved = resultFor(modified->saveResults, id); saved && !*saved) {
        return failureWithDetail(saved->error());
    }
    return success();
}

}  // namespace handoff
