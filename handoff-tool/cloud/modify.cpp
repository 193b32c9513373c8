/*
 * Checks a batch of saves and deletions against a RecordTable and then applies it. applyModify
 * first rejects repeated records, then checks the whole request without writing, and only then
 * stores and erases, so an atomic request can be refused before anything has changed. A refusal
 * becomes the result of its own record, while a failure of the table itself ends the whole call.
 * Change tokens are read back into change numbers here too.
 */
#include "modify.hpp"

#include <charconv>
#include <set>

namespace cloud {

Error cloudKitError(Code code, std::string description) {
    return Error{std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description), nullptr};
}

// Under IfServerRecordUnchanged with "5" stored, an incoming "5" goes on to the type check, while
// "4" or no tag gives ServerRecordChanged, the two differing only in text. With nothing stored, a
// tag gives UnknownItem and no tag means a new record. AllKeys skips the tag rules but not the
// type check.
std::optional<Error> checkSave(const Record* existing, const Record& incoming, SavePolicy policy) {
    if (policy == SavePolicy::IfServerRecordUnchanged) {
        if (existing && incoming.recordChangeTag != existing->recordChangeTag) {
            Error e = cloudKitError(Code::ServerRecordChanged, incoming.recordChangeTag
                                                                   ? "The record was changed on the server."
                                                                   : "A record of that name already exists.");
            e.serverRecord = std::make_shared<const Record>(*existing);
            return e;
        }
        if (!existing && incoming.recordChangeTag) {
            return cloudKitError(Code::UnknownItem, "The record to update does not exist.");
        }
    }
    // A record keeps its type for life: replacing it with one of another type would silently turn
    // one kind of data into another.
    if (existing && existing->recordType != incoming.recordType) {
        return cloudKitError(Code::InvalidArguments,
                             "A record of that name exists with the type \"" + existing->recordType + "\".");
    }
    return std::nullopt;
}

std::optional<Error> checkDelete(const Record* existing, const RecordDeletion& deletion) {
    // Without a tag, deleting what is not there (or not of the type meant) succeeds.
    if (!deletion.recordChangeTag) return std::nullopt;
    // The caller also passes null for a record of another type, so a deletion that names a tag
    // reports that case as UnknownItem too.
    if (!existing) return cloudKitError(Code::UnknownItem, "The record to delete does not exist.");
    if (existing->recordChangeTag != deletion.recordChangeTag) {
        Error e = cloudKitError(Code::ServerRecordChanged, "The record was changed on the server.");
        e.serverRecord = std::make_shared<const Record>(*existing);
        return e;
    }
    return std::nullopt;
}

namespace {

// The outer error means that the table could not answer; the inner one is the refusal to report
// for the record, and is empty when the zone exists.
Result<std::optional<Error>> checkZone(RecordTable& table, const ZoneId& zone) {
    auto exists = table.zoneExists(zone);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return cloudKitError(Code::ZoneNotFound, "The zone \"" + zone.zoneName + "\" does not exist.");
    return std::optional<Error>{};
}

// Checks a record of a request against the one stored under its name (none when there is none).
// A refusal hands over the stored record whole: only then are its fields read.
template <class Check>
Result<std::optional<Error>> checkStored(RecordTable& table, const RecordId& id, Check&& check) {
    auto head = table.loadHead(id);
    if (!head) return std::unexpected(head.error());
    std::optional<Error> error = check(*head ? &**head : nullptr);
    if (error && error->serverRecord) {
        auto whole = table.load(id);
        if (!whole) return std::unexpected(whole.error());
        // When the second load finds no record, the error keeps the copy that the check made.
        if (*whole) error->serverRecord = std::make_shared<const Record>(std::move(**whole));
    }
    return error;
}

}  // namespace

Result<ModifyRecordsResult> applyModify(RecordTable& table, const std::vector<Record>& saving,
                                        const std::vector<RecordDeletion>& deleting, SavePolicy policy, bool atomically,
                                        const RecordVeto& veto) {
    // Saves and deletions share one set, because the checks read the table before any write: a
    // second entry for a record would be judged against a state the first is about to change. The
    // zone is part of the key, so equal names in two zones are allowed.
    std::set<RecordId> seen;
    for (const Record& r : saving) {
        if (!seen.insert(r.recordId).second) {
            return std::unexpected(cloudKitError(Code::InvalidArguments, "A record appears twice in one request."));
        }
    }
    for (const RecordDeletion& d : deleting) {
        if (!seen.insert(d.recordId).second) {
            return std::unexpected(cloudKitError(Code::InvalidArguments, "A record appears twice in one request."));
        }
    }

    std::vector<std::optional<Error>> saveErrors(saving.size());
    std::vector<std::optional<Error>> deleteErrors(deleting.size());
    // Deletions that succeed without removing anything: the record is of another type.
    std::vector<bool> leaveAlone(deleting.size(), false);
    bool anyFailed = false;

    for (std::size_t i = 0; i < saving.size(); ++i) {
        const Record& r = saving[i];
        if (veto) saveErrors[i] = veto(r.recordId, false);
        if (!saveErrors[i]) {
            auto zoneError = checkZone(table, r.recordId.zoneId);
            if (!zoneError) return std::unexpected(zoneError.error());
            saveErrors[i] = *zoneError;
        }
        if (!saveErrors[i]) {
            auto checked =
                checkStored(table, r.recordId, [&](const Record* existing) { return checkSave(existing, r, policy); });
            if (!checked) return std::unexpected(checked.error());
            saveErrors[i] = std::move(*checked);
        }
        anyFailed = anyFailed || saveErrors[i].has_value();
    }
    for (std::size_t i = 0; i < deleting.size(); ++i) {
        const RecordDeletion& d = deleting[i];
        if (veto) deleteErrors[i] = veto(d.recordId, true);
        if (!deleteErrors[i]) {
            auto zoneError = checkZone(table, d.recordId.zoneId);
            if (!zoneError) return std::unexpected(zoneError.error());
            deleteErrors[i] = *zoneError;
        }
        // A plain deletion needs no lookup, since it succeeds whether or not the record exists.
        if (!deleteErrors[i] && (d.recordType || d.recordChangeTag)) {
            auto checked = checkStored(table, d.recordId, [&](const Record* found) {
                if (found && d.recordType && found->recordType != *d.recordType) {
                    // Hiding the record makes checkDelete treat it as missing. Without a tag the
                    // deletion then succeeds, and leaveAlone keeps the later loop from erasing a
                    // record of the wrong type.
                    found = nullptr;
                    leaveAlone[i] = true;
                }
                return checkDelete(found, d);
            });
            if (!checked) return std::unexpected(checked.error());
            deleteErrors[i] = std::move(*checked);
        }
        anyFailed = anyFailed || deleteErrors[i].has_value();
    }

    ModifyRecordsResult result;
    // Take three saves of which the second has a stale tag. Atomically, it reports
    // ServerRecordChanged, the others report BatchRequestFailed and nothing is written; otherwise
    // the first and third are stored.
    const bool applyNothing = atomically && anyFailed;
    const auto batchFailed = [] {
        return std::unexpected(
            cloudKitError(Code::BatchRequestFailed, "The request failed because another record in it failed."));
    };
    for (std::size_t i = 0; i < saving.size(); ++i) {
        const RecordId& id = saving[i].recordId;
        if (saveErrors[i]) {
            result.saveResults.emplace(id, std::unexpected(*saveErrors[i]));
        } else if (applyNothing) {
            result.saveResults.emplace(id, batchFailed());
        } else {
            auto stored = table.store(saving[i]);
            if (!stored) return std::unexpected(stored.error());
            // The caller gets the record as store returned it, not as it was sent, so a tag given
            // on saving reaches the caller.
            result.saveResults.emplace(id, std::move(*stored));
        }
    }
    for (std::size_t i = 0; i < deleting.size(); ++i) {
        const RecordId& id = deleting[i].recordId;
        if (deleteErrors[i]) {
            result.deleteResults.emplace(id, std::unexpected(*deleteErrors[i]));
        } else if (applyNothing) {
            result.deleteResults.emplace(id, batchFailed());
        } else {
            if (!leaveAlone[i]) {
                auto erased = table.erase(id);
                if (!erased) return std::unexpected(erased.error());
            }
            result.deleteResults.emplace(id, Result<void>{});
        }
    }
    return result;
}

Result<std::int64_t> changeNumberAfter(const std::optional<ChangeToken>& since) {
    std::int64_t after = 0;
    if (!since) return after;
    const std::string& t = since->opaque;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), after);
    // Parsing stops at the first character that is no digit, so the end is compared as well: "12"
    // gives 12, but "12x" is refused. Empty text and numbers too large for 64 bits set ec, and
    // "-3" parses but fails the sign check. Having no token at all is valid and reads from 0.
    if (ec != std::errc() || end != t.data() + t.size() || after < 0) {
        return std::unexpected(cloudKitError(Code::ChangeTokenExpired, "The change token cannot be used."));
    }
    return after;
}

}  // namespace cloud
