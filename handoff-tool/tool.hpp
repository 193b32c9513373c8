// The handoff tool's process: container choice, start-up, the request loop, request dispatch and
// the reply writer.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bundle_info.hpp"
#include "state.hpp"
#include "wire.hpp"

namespace handoff {

/// A decoded "doc" may hold at most this many bytes.
inline constexpr std::size_t kMaxDocumentBytes = 800000;

/// The CloudKit container identifier: the Info key "ClipvaneSyncContainer" when it is a text, else
/// the development container when the bundle identifier contains ".dev.", else the production one.
std::string chooseContainer(const InfoStrings& info);

/// One request text to its reply; never fails.
Answer handleLine(const ToolState& state, std::string_view text);

/// Writes the reply as one line: a short one with a single write, so the caller sees it at once; a
/// long one in pieces as it is made (each retried until the system took it all), so that it is
/// never held whole. A reply that cannot be serialised is written as {"ok":false}.
void writeReply(const Answer& reply, int output = STDOUT_FILENO);

/// Once mode or line mode as the arguments say; signals `state.finished` when it ends.
void serveRequests(ToolState& state, int input = STDIN_FILENO, int output = STDOUT_FILENO);

/// The whole process: start-up, the request loop on its own thread, exit status 0.
int runTool(int argc, char** argv);

}  // namespace handoff
