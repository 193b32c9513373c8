/*
 * Builds the record identifiers and receipts that the operations store, and turns store errors
 * into the replies' short codes. A project's handoff and receipt share one zone, so both are found
 * from the project's name alone.
 */
#include "records.hpp"

#include <chrono>

#include "codec.hpp"

namespace handoff {

cloud::Date systemNow() {
    using namespace std::chrono;
    return cloud::Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

// The database pointer is borrowed from the container, so cloudContainer must be non-null and stay
// declared before privateDatabase.
ToolState::ToolState(std::string id, std::shared_ptr<cloud::Container> container, std::vector<std::string> args)
    : containerId(std::move(id)),
      cloudContainer(std::move(container)),
      privateDatabase(&cloudContainer->privateCloudDatabase()),
      zoneId{std::string(kZoneName), std::string(cloud::kCurrentUserDefaultName)},
      arguments(std::move(args)) {}

std::string cutOpenedOn(std::string_view openedOn) { return cutToCharacters(openedOn, kOpenedOnLength); }

cloud::RecordId handoffId(const ToolState& state, const std::string& record) {
    return cloud::RecordId{record, state.zoneId};
}

cloud::RecordId receiptId(const ToolState& state, const std::string& record) {
    // Project "p1" gets "receipt-p1", which is also the handoff name of a project called
    // "receipt-p1"; release and done therefore check the record type.
    return cloud::RecordId{std::string(kReceiptPrefix) + record, state.zoneId};
}

cloud::Record makeReceipt(const ToolState& state, const std::string& record, std::string_view openedOn) {
    cloud::Record receipt;
    receipt.recordType = kReceiptType;
    receipt.recordId = receiptId(state, record);
    receipt.values.emplace("project", record);
    // Cut the same way as in release, which compares the stored name with its own.
    receipt.values.emplace("openedOn", cutOpenedOn(openedOn));
    receipt.values.emplace("openedAt", state.now());
    return receipt;
}

std::string errorCode(const cloud::Error& error) {
    if (!error.isCloudKit()) return "failed";
    using cloud::Code;
    switch (static_cast<Code>(error.code)) {
        case Code::NetworkUnavailable:
        case Code::NetworkFailure: return "offline";
        case Code::BadContainer:
        case Code::MissingEntitlement:
        case Code::PermissionFailure: return "not_set_up";
        case Code::ServiceUnavailable:
        case Code::RequestRateLimited:
        case Code::ZoneBusy: return "busy";
        case Code::NotAuthenticated: return "no_account";
        // fetch, release and done answer "empty" with success, so a code moved here stops being a
        // failure there.
        case Code::UnknownItem:
        case Code::ZoneNotFound: return "empty";
        case Code::QuotaExceeded: return "storage_full";
        default: return "ck_" + std::to_string(error.code);
    }
}

}  // namespace handoff
