#include "records.hpp"

#include <chrono>

#include "codec.hpp"

namespace handoff {

cloud::Date systemNow() {
  using namespace std::chrono;
  return cloud::Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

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
  return cloud::RecordId{std::string(kReceiptPrefix) + record, state.zoneId};
}

cloud::Record makeReceipt(const ToolState& state, const std::string& record, std::string_view openedOn) {
  cloud::Record receipt;
  receipt.recordType = kReceiptType;
  receipt.recordId = receiptId(state, record);
  receipt.values.emplace("project", record);
  receipt.values.emplace("openedOn", cutOpenedOn(openedOn));
  receipt.values.emplace("openedAt", state.now());
  return receipt;
}

std::string errorCode(const cloud::Error& error) {
  if (!error.isCloudKit()) return "failed";
  switch (error.code) {
    case 3:
    case 4:
      return "offline";
    case 5:
    case 8:
    case 10:
      return "not_set_up";
    case 6:
    case 7:
    case 23:
      return "busy";
    case 9:
      return "no_account";
    case 11:
    case 26:
      return "empty";
    case 25:
      return "storage_full";
    default:
      return "ck_" + std::to_string(error.code);
  }
}

}  // namespace handoff
