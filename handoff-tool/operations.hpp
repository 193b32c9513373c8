// The six operations of the handoff tool, called with values that handleLine has checked. Each
// returns its reply object; none of them fails.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud.hpp"
#include "state.hpp"
#include "wire.hpp"

namespace handoff {

using Reply = nlohmann::json;

/// {"ok":false,"error":code}
Reply failure(const std::string& code);

/// Whether an iCloud account can be used, and the container the tool works on.
Reply status(const ToolState& state);
/// Every project waiting in the handoff zone; clears receipts older than `staleReceiptAge`.
Answer fetch(const ToolState& state);
/// Marks that this Mac opens the project, unless another Mac has marked it.
Reply claim(const ToolState& state, const std::string& record, const std::string& openedOn);
/// Takes this Mac's mark away again.
Reply release(const ToolState& state, const std::string& record, const std::string& openedOn);
/// The project has been taken over: deletes its handoff and leaves this Mac's mark.
Reply done(const ToolState& state, const std::string& record, const std::string& openedOn);
/// Hands a project off, storing its document.
Reply send(const ToolState& state, const std::string& record, cloud::Bytes document, std::int64_t minReader,
           std::int64_t schemaVersion);

}  // namespace handoff
