// The tool's state over the in-memory store with a clock the test sets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/fake_store.hpp"
#include "records.hpp"
#include "tool.hpp"
#include "wire.hpp"

namespace handoff_test {

/// 2026-03-01T09:30:00Z
inline constexpr double kT0 = 1772357400;

// Requests given to reply run against state, which shares the cloud store, so a test can seed or
// inspect records directly between calls. cloud is declared before state because state's
// initializer uses it. The clock callback holds this object's address, so a copied or moved
// FakeTool would still read the old object's clock.
struct FakeTool {
    std::shared_ptr<cloud::FakeCloud> cloud = std::make_shared<cloud::FakeCloud>();
    double clock = kT0;
    handoff::ToolState state{"iCloud.com.orvento.clipvane", cloud, {"clipvane-sync"}};

    FakeTool() {
        // Reads clock at call time, so a test that assigns clock changes the time seen by the next
        // request.
        state.now = [this] { return cloud::Date{clock}; };
    }

    /// The reply to one request line, as the tool writes it.
    std::string reply(std::string_view line) { return *handoff::serializeReply(handoff::handleLine(state, line)); }

    cloud::RecordId id(const std::string& name) const { return cloud::RecordId{name, state.zoneId}; }
    std::optional<cloud::Record> record(const std::string& name) const { return cloud->record(id(name)); }
    void addZone() { cloud->addZone(state.zoneId); }

    cloud::Record receipt(const std::string& project, std::optional<std::string> openedOn,
                          std::optional<double> openedAt) {
        // Project "demo" gives the record name "receipt-demo". An absent openedOn or openedAt
        // leaves its key out altogether rather than storing an empty value.
        cloud::Record r{"Receipt", id("receipt-" + project), {{"project", project}}, {}, {}};
        if (openedOn) r.values.emplace("openedOn", *openedOn);
        if (openedAt) r.values.emplace("openedAt", cloud::Date{*openedAt});
        return cloud->put(std::move(r));
    }

    // The doc text is stored byte for byte without parsing, so malformed documents can be planted
    // too. sentAt is fixed at kT0 and does not follow clock.
    cloud::Record handoffRecord(const std::string& name, const std::string& doc) {
        cloud::Record r{"Handoff", id(name), {{"sentAt", cloud::Date{kT0}}, {"minReader", std::int64_t{1}}}, {}, {}};
        r.encryptedValues.emplace("doc", cloud::Bytes(doc.begin(), doc.end()));
        return cloud->put(std::move(r));
    }
};

inline cloud::Error ckError(cloud::Code code, std::string text = "it failed") {
    return cloud::cloudKitError(code, std::move(text));
}

}  // namespace handoff_test
