// The handoff zone's records and the error codes of the replies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "state.hpp"

namespace handoff {

inline constexpr std::string_view kZoneName = "Handoff";
inline constexpr std::string_view kHandoffType = "Handoff";
inline constexpr std::string_view kReceiptType = "Receipt";
inline constexpr std::string_view kReceiptPrefix = "receipt-";
/// A Mac's name is kept to this many user-perceived characters.
inline constexpr std::size_t kOpenedOnLength = 80;

/// openedOn cut to its first 80 user-perceived characters.
std::string cutOpenedOn(std::string_view openedOn);

/// The identifier of the project's "Handoff" record: the project's name in the handoff zone.
cloud::RecordId handoffId(const ToolState& state, const std::string& record);
/// The identifier of the project's receipt: "receipt-" + the project's name in the handoff zone.
cloud::RecordId receiptId(const ToolState& state, const std::string& record);

/// A new, unsaved "Receipt" of the project: "project", "openedOn" (cut) and "openedAt" (now).
cloud::Record makeReceipt(const ToolState& state, const std::string& record, std::string_view openedOn);

/// The reply's error code for any failure of a store call, whole or per record.
std::string errorCode(const cloud::Error& error);

}  // namespace handoff
