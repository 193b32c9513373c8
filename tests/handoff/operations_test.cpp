// The six operations on the in-memory store, with its injected failures: every reply shape.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "support/fake_tool.hpp"
#include "support/interleaved_database.hpp"
#include "support/tool_process.hpp"

namespace handoff_test {
namespace {

using cloud::Call;
using cloud::Code;
using cloud::RecordStep;

// The bare success reply. Operations that find nothing to do give it too, so the tests also look
// at the records or the call log.
const std::string kOk = R"({"ok":true})";

// ---- status ----

TEST(Status, ReportsAccountAndContainerWithoutTouchingTheDatabase) {
    struct Case {
        // A plain integer, so that a status without a name of its own can be passed: 9 must read
        // "unknown", just as 0 does.
        int status;
        const char* text;
    };
    const Case cases[] = {
        {0, "unknown"}, {1, "available"}, {2, "restricted"}, {3, "no_account"}, {4, "temporarily_unavailable"},
        {9, "unknown"}};
    for (const Case& c : cases) {
        FakeTool tool;
        tool.cloud->setAccountStatus(static_cast<cloud::AccountStatus>(c.status));
        EXPECT_EQ(tool.reply(R"({"op":"status"})"), std::string(R"({"account":")") + c.text +
                                                        R"(","container":"iCloud.com.orvento.clipvane","ok":true})");
        // The size is asserted first because the next line indexes the log.
        ASSERT_EQ(tool.cloud->calls().size(), 1u);
        EXPECT_EQ(tool.cloud->calls()[0].call, Call::AccountStatus);
    }
}

TEST(Status, AnErrorIsMapped) {
    FakeTool tool;
    tool.cloud->failCall(Call::AccountStatus, ckError(Code::NotAuthenticated));
    EXPECT_EQ(tool.reply(R"({"op":"status"})"), R"({"error":"no_account","ok":false})");
}

// ---- fetch ----

TEST(Fetch, NoZoneYetIsAnEmptyListWithoutCount) {
    // The missing "receiptsCleared" is what tells a zone that does not exist from an empty one,
    // for which the next test expects a count of 0.
    FakeTool tool;
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[]})");
}

TEST(Fetch, EmptyZone) {
    FakeTool tool;
    tool.addZone();
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":0})");
}

TEST(Fetch, ListsHandoffsWithWhatTheyHold) {
    FakeTool tool;
    tool.addZone();
    // Stores a record directly, past the tool's own send, so that shapes send would not write can
    // be tested. No document leaves the field out; an empty one stores a field with no bytes.
    auto put = [&](const std::string& name, cloud::Fields values, std::optional<std::string> doc,
                   bool encrypted = true) {
        cloud::Record r{"Handoff", tool.id(name), std::move(values), {}, {}};
        if (doc) (encrypted ? r.encryptedValues : r.values).emplace("doc", cloud::Bytes(doc->begin(), doc->end()));
        tool.cloud->put(std::move(r));
    };
    // The extra 0.75 seconds vanish from the reply's date, and each "/" of the base64 text appears
    // as "\/" in the JSON.
    put("full",
        {{"sentAt", cloud::Date{kT0 + 0.75}}, {"minReader", std::int64_t{4}}, {"schemaVersion", std::int64_t{9}}},
        "\xFB\xFF\xBF");
    put("bare", {}, "");
    // Fields of the wrong type are left out of the entry, and the entry stays. Fetch puts no
    // default in place of a missing "minReader", unlike send.
    put("textMinReader", {{"minReader", std::string("2")}, {"sentAt", std::string("yesterday")}}, "x");
    // This record and the next are not listed: an entry needs a document among the encrypted
    // values, and a plain "doc" does not count.
    put("noDoc", {{"sentAt", cloud::Date{kT0}}}, std::nullopt);
    put("plainDoc", {}, "x", false);
    // It has an encrypted document, so its type alone keeps it out of the list.
    tool.cloud->put(cloud::Record{"Note", tool.id("other"), {}, {{"doc", cloud::Bytes{1}}}, {}});
    put("farFuture", {{"sentAt", cloud::Date{1e300}}}, "x");  // a date no text can hold: left out
    put("notANumber", {{"sentAt", cloud::Date{NAN}}}, "x");
    put("broken", {}, "x");
    // An error on one record drops that record, not the whole reply.
    tool.cloud->failRecord("broken", RecordStep::Change, ckError(Code::InternalError));

    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"),
              R"({"ok":true,"projects":[)"
              R"({"doc":"+\/+\/","minReader":4,"record":"full","sentAt":"2026-03-01T09:30:00Z"},)"
              R"({"doc":"","record":"bare"},)"
              R"({"doc":"eA==","record":"textMinReader"},)"
              R"({"doc":"eA==","record":"farFuture"},)"
              R"({"doc":"eA==","record":"notANumber"}],"receiptsCleared":0})");
}

TEST(Fetch, ClearsReceiptsStrictlyOlderThanThirtyDays) {
    FakeTool tool;
    tool.addZone();
    // 30 days of 86400 seconds. A receipt of exactly this age stays, and one second more makes it
    // stale.
    const double age = 2592000;
    tool.receipt("exact", "A", kT0 - age);
    tool.receipt("older", "A", kT0 - age - 1);
    tool.receipt("oldest", "B", kT0 - 3 * age);
    // A date ahead of the clock gives a negative age, which is not stale. The two receipts after
    // it have no usable date, so no age can be worked out and they are kept.
    tool.receipt("future", "A", kT0 + 3600);
    tool.receipt("undated", "A", std::nullopt);
    tool.cloud->put(
        cloud::Record{"Receipt", tool.id("receipt-textdate"), {{"openedAt", std::string("long ago")}}, {}, {}});
    tool.handoffRecord("p1", "doc");

    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"),
              R"({"ok":true,"projects":[{"doc":"ZG9j","minReader":1,"record":"p1","sentAt":"2026-03-01T09:30:00Z"}],)"
              R"("receiptsCleared":2})");
    EXPECT_FALSE(tool.record("receipt-older"));
    EXPECT_FALSE(tool.record("receipt-oldest"));
    for (const char* kept : {"receipt-exact", "receipt-future", "receipt-undated", "receipt-textdate"}) {
        EXPECT_TRUE(tool.record(kept)) << kept;
    }
    const auto& last = tool.cloud->calls().back();
    EXPECT_EQ(last.call, Call::ModifyRecords);
    EXPECT_TRUE(last.saved.empty());
    // With this policy a receipt that changed after it was read is not deleted. Deleting under
    // AllKeys could remove a new claim.
    EXPECT_EQ(last.policy, cloud::SavePolicy::IfServerRecordUnchanged);
    EXPECT_TRUE(last.atomically);
}

TEST(Fetch, AStaleAgeShorterThanThirtyDaysIsHonoured) {
    FakeTool tool;
    // The age is in seconds: the receipt is 11 seconds old against a limit of 10.
    tool.state.staleReceiptAge = 10;
    tool.receipt("p", "A", kT0 - 11);
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":1})");
}

// The count tells how many stale receipts were found, not how many are gone, when the whole
// deletion call fails. The failure does not spoil the reply either: the receipts stay, and the
// next fetch finds the same two again and deletes them.
TEST(Fetch, FailedClearingIsStillCountedAndFoundAgain) {
    FakeTool tool;
    tool.receipt("a", "A", kT0 - 3000000);
    tool.receipt("b", "A", kT0 - 3000000);
    tool.cloud->failCall(Call::ModifyRecords, ckError(Code::NetworkUnavailable));
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":2})");
    EXPECT_TRUE(tool.record("receipt-a"));
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":2})");
    EXPECT_FALSE(tool.record("receipt-a"));
}

TEST(Fetch, ReadsEveryPageThenClearsInOneRequest) {
    FakeTool tool;
    tool.cloud->setPageSize(2);
    for (int i = 0; i < 5; ++i) {
        // Ten records in all. Those with even i (0, 2 and 4) get a stale receipt, hence the count
        // of three.
        tool.handoffRecord(numbered("p", i), "d");
        tool.receipt(numbered("s", i), "A", i % 2 ? kT0 : kT0 - 3000000);
    }
    const std::string reply = tool.reply(R"({"op":"fetch"})");
    for (int i = 0; i < 5; ++i) EXPECT_NE(reply.find(numbered("\"record\":\"p", i) + "\""), std::string::npos);
    EXPECT_NE(reply.find(R"("receiptsCleared":3})"), std::string::npos) << reply;

    std::vector<Call> made;
    for (const auto& log : tool.cloud->calls()) made.push_back(log.call);
    // The single deletion comes after the last page: stale receipts are gathered while reading and
    // removed together.
    std::vector<Call> expected(5, Call::RecordZoneChanges);  // pages of 2 over 10 records
    expected.push_back(Call::ModifyRecords);
    EXPECT_EQ(made, expected);
    EXPECT_EQ(tool.cloud->calls().back().deleted, (std::vector<std::string>{"receipt-s0", "receipt-s2", "receipt-s4"}));
}

// The batch is atomic, so the change to "b" makes the first deletion of all three fail. A second
// round without "b" succeeds, which explains two calls and a count of two. Here the changed
// receipt is not counted, as it is no longer stale.
TEST(Fetch, AStaleReceiptChangedMeanwhileStaysAndTheOthersGo) {
    FakeTool tool;
    for (const char* name : {"a", "b", "c"}) tool.receipt(name, "A", kT0 - 3000000);
    // The hook acts just before a call reaches the store and is told how many calls of that kind
    // came earlier. The test for 0 limits the change to the first round; without it "b" would be
    // renewed again in every round.
    InterleavedDatabase db(*tool.cloud, [&](Call call, int earlier) {
        if (call == Call::ModifyRecords && earlier == 0) tool.receipt("b", "B", kT0);  // released and claimed again
    });
    // The tool keeps a plain pointer, so the wrapper has to outlive the replies made through it.
    tool.state.privateDatabase = &db;
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":2})");
    EXPECT_EQ(db.count(Call::ModifyRecords), 2);
    EXPECT_FALSE(tool.record("receipt-a"));
    EXPECT_FALSE(tool.record("receipt-c"));
    ASSERT_TRUE(tool.record("receipt-b"));
    EXPECT_EQ(*cloud::get<std::string>(tool.record("receipt-b")->values, "openedOn"), "B");
}

// Each deletion attempt is spoilt by the renewal of one more receipt: s0, then s1, then s2. After
// three rounds the fetch gives up and still answers with success, but counts nothing because no
// batch went through.
TEST(Fetch, ClearingGivesUpAfterAFewRoundsOfChanges) {
    FakeTool tool;
    for (int i = 0; i < 6; ++i) tool.receipt(numbered("s", i), "A", kT0 - 3000000);
    bool busy = true;
    int renewed = 0;
    // Both variables are captured by reference, so that the test can stop the disturbance later
    // and the hook can remember which receipt is next.
    InterleavedDatabase db(*tool.cloud, [&](Call call, int) {
        if (busy && call == Call::ModifyRecords) tool.receipt(numbered("s", renewed++), "B", kT0);
    });
    tool.state.privateDatabase = &db;
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":0})");
    EXPECT_EQ(db.count(Call::ModifyRecords), 3);
    EXPECT_EQ(tool.cloud->records(tool.state.zoneId).size(), 6u);

    busy = false;
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":3})");
    // The second fetch meets no changes and removes the stale s3, s4 and s5. The three renewed
    // receipts are fresh and stay.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tool.record(numbered("receipt-s", i)).has_value(), i < 3) << i;
}

// With one record to a page, p1 and the receipt are each read twice. The later version replaces
// the earlier one in its place: p1 is listed once, before p2, with "new" (bmV3) as its document.
// The receipt counts once, and its deletion needs the later version, since the policy refuses an
// outdated one.
TEST(Fetch, ARecordChangedDuringTheFetchCountsOnceAsItsLatestVersion) {
    FakeTool tool;
    tool.cloud->setPageSize(1);
    tool.handoffRecord("p1", "old");
    tool.receipt("r", "A", kT0 - 3000000);
    tool.handoffRecord("p2", "two");
    // Both have been read when the third page is asked for; they change and show again later.
    InterleavedDatabase db(*tool.cloud, [&](Call call, int earlier) {
        if (call != Call::RecordZoneChanges || earlier != 2) return;
        tool.handoffRecord("p1", "new");
        tool.receipt("r", "A", kT0 - 4000000);  // a Mac with a wrong clock: still stale
    });
    tool.state.privateDatabase = &db;
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"),
              R"({"ok":true,"projects":[)"
              R"({"doc":"bmV3","minReader":1,"record":"p1","sentAt":"2026-03-01T09:30:00Z"},)"
              R"({"doc":"dHdv","minReader":1,"record":"p2","sentAt":"2026-03-01T09:30:00Z"}],"receiptsCleared":1})");
    EXPECT_FALSE(tool.record("receipt-r"));
}

TEST(Fetch, AFailingLaterPageDropsEverythingGathered) {
    struct Case {
        Code code;
        std::string reply;
    };
    // A zone that vanishes between pages reads like one that never existed: an empty list without
    // a count. An expired token has no word of its own and appears by its number.
    const Case cases[] = {{Code::NetworkFailure, R"({"error":"offline","ok":false})"},
                          {Code::ZoneNotFound, R"({"ok":true,"projects":[]})"},
                          {Code::ChangeTokenExpired, R"({"error":"ck_21","ok":false})"}};
    for (const Case& c : cases) {
        FakeTool tool;
        tool.cloud->setPageSize(1);
        tool.receipt("old", "A", kT0 - 3000000);
        tool.handoffRecord("p1", "d");
        // The last argument lets one call pass, so the first page is read and the second fails.
        tool.cloud->failCall(Call::RecordZoneChanges, ckError(c.code), 1);
        EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), c.reply);
        // The stale receipt was on the page already read, yet it stays: nothing is cleared unless
        // the whole fetch succeeds.
        EXPECT_TRUE(tool.record("receipt-old"));
        EXPECT_EQ(tool.cloud->calls().back().call, Call::RecordZoneChanges);
    }
}

// ---- claim ----

TEST(Claim, CreatesTheReceiptWithOnePolicyZeroSave) {
    // Claiming is a single save that the store refuses if a receipt already exists. A separate
    // look beforehand would leave a gap in which two Macs could both find the project free.
    FakeTool tool;
    tool.addZone();
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"A"})"), kOk);
    auto r = tool.record("receipt-p1");
    ASSERT_TRUE(r);
    EXPECT_EQ(*cloud::get<std::string>(r->values, "project"), "p1");
    EXPECT_EQ(*cloud::get<std::string>(r->values, "openedOn"), "A");
    EXPECT_EQ(*cloud::get<cloud::Date>(r->values, "openedAt"), cloud::Date{kT0});
    ASSERT_EQ(tool.cloud->calls().size(), 1u);
    const auto& call = tool.cloud->calls()[0];
    EXPECT_EQ(call.saved, std::vector<std::string>{"receipt-p1"});
    EXPECT_EQ(call.policy, cloud::SavePolicy::IfServerRecordUnchanged);
    EXPECT_TRUE(call.atomically);
    EXPECT_FALSE(tool.record("p1"));  // claim looks for no handoff
}

// The second save is refused because the receipt exists, but that receipt names the caller, so the
// answer is success. Nothing is rewritten: 500 seconds later "openedAt" still holds the first
// time.
TEST(Claim, SameMacAgainKeepsTheFirstTime) {
    FakeTool tool;
    tool.addZone();
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"A"})"), kOk);
    tool.clock += 500;
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"A"})"), kOk);
    EXPECT_EQ(*cloud::get<cloud::Date>(tool.record("receipt-p1")->values, "openedAt"), cloud::Date{kT0});
}

TEST(Claim, AnotherMacsReceiptAnswersTaken) {
    struct Case {
        // No value stands for a receipt without an "openedOn" field.
        std::optional<std::string> holder;
        std::string caller;
        std::string reply;
    };
    // A receipt without a name is treated as held by "another Mac", both in the reply and in the
    // comparison. A caller of exactly that name therefore counts as its holder, as the last case
    // shows.
    const Case cases[] = {
        {"A", "B", R"({"error":"taken","ok":false,"openedOn":"A"})"},
        {"Bob\xE2\x80\x99s Mac / 2", "B",
         "{\"error\":\"taken\",\"ok\":false,\"openedOn\":\"Bob\xE2\x80\x99s Mac \\/ 2\"}"},
        {std::nullopt, "B", R"({"error":"taken","ok":false,"openedOn":"another Mac"})"},
        {std::nullopt, "another Mac", kOk},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        tool.receipt("p1", c.holder, kT0 - 10);
        EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":")" + c.caller + "\"}"), c.reply);
        // A refused or repeated claim must not add the missing name to the receipt, so the field
        // is present afterwards just where it was before.
        EXPECT_EQ(cloud::get<std::string>(tool.record("receipt-p1")->values, "openedOn") != nullptr,
                  c.holder.has_value());
    }
}

// The name is cut to 80 characters when stored, so the caller's name has to be cut before it is
// compared. With all 100 characters the Mac would find its own receipt "taken", and release would
// leave it in place.
TEST(Claim, ALongNameIsStoredCutAndStillCountsAsOwn) {
    FakeTool tool;
    tool.addZone();
    const std::string longName(100, 'n');
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":")" + longName + "\"}"), kOk);
    EXPECT_EQ(*cloud::get<std::string>(tool.record("receipt-p1")->values, "openedOn"), std::string(80, 'n'));
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":")" + longName + "\"}"), kOk);
    EXPECT_EQ(tool.reply(R"({"op":"release","record":"p1","openedOn":")" + longName + "\"}"), kOk);
    EXPECT_FALSE(tool.record("receipt-p1"));
}

TEST(Claim, Failures) {
    struct Case {
        std::function<void(FakeTool&)> arrange;
        std::string reply;
    };
    // In the case with ServerRecordChanged no receipt is in the store and the injected error names
    // no holder, so the reply falls back on "another Mac".
    const Case cases[] = {
        {[](FakeTool&) {}, R"({"error":"empty","ok":false})"},  // no zone before the first send
        {[](FakeTool& t) { t.cloud->failCall(Call::ModifyRecords, ckError(Code::NetworkUnavailable)); },
         R"({"error":"offline","ok":false})"},
        {[](FakeTool& t) { t.cloud->failRecord("receipt-p1", RecordStep::Save, ckError(Code::QuotaExceeded)); },
         R"({"error":"storage_full","ok":false})"},
        {[](FakeTool& t) { t.cloud->failRecord("receipt-p1", RecordStep::Save, ckError(Code::ServerRecordChanged)); },
         R"({"error":"taken","ok":false,"openedOn":"another Mac"})"},
        {[](FakeTool& t) {
             // An error from another domain becomes "failed" with no number. Its message "x" does
             // not reach the reply: claim gives no "detail", unlike done and send.
             t.cloud->failRecord("receipt-p1", RecordStep::Save,
                                 cloud::Error{"NSCocoaErrorDomain", 3072, "x", nullptr});
         },
         R"({"error":"failed","ok":false})"},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        // The case without a zone is recognised by its address, so it has to remain the first in
        // the list.
        if (&c != &cases[0]) tool.addZone();
        c.arrange(tool);
        EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"A"})"), c.reply);
    }
}

// ---- release ----

TEST(Release, DeletesOnlyThisMacsReceipt) {
    struct Case {
        std::optional<std::string> holder;
        bool deleted;
    };
    // A receipt without a name is not this Mac's either, so it stays.
    const Case cases[] = {{"A", true}, {"B", false}, {std::nullopt, false}};
    for (const Case& c : cases) {
        FakeTool tool;
        tool.receipt("p1", c.holder, kT0);
        EXPECT_EQ(tool.reply(R"({"op":"release","record":"p1","openedOn":"A"})"), kOk);
        EXPECT_EQ(!tool.record("receipt-p1"), c.deleted);
        // Two calls are the read and the deletion. When the receipt belongs to someone else the
        // read is all that happens, and the reply is success even so.
        EXPECT_EQ(tool.cloud->calls().size(), c.deleted ? 2u : 1u);
        if (c.deleted) {
            const auto& call = tool.cloud->calls().back();
            EXPECT_EQ(call.deleted, std::vector<std::string>{"receipt-p1"});
            EXPECT_TRUE(call.saved.empty());
            EXPECT_EQ(call.policy, cloud::SavePolicy::IfServerRecordUnchanged);
        }
    }
}

TEST(Release, ARecordOfAnotherTypeIsNoReceipt) {
    FakeTool tool;
    tool.addZone();
    // A "Handoff" record that happens to carry the receipt's name and an "openedOn".
    tool.cloud->put(cloud::Record{"Handoff", tool.id("receipt-p1"), {{"openedOn", std::string("A")}}, {}, {}});
    // The name and "openedOn" both match, so the record's type is all that protects it from
    // deletion.
    EXPECT_EQ(tool.reply(R"({"op":"release","record":"p1","openedOn":"A"})"), kOk);
    EXPECT_TRUE(tool.record("receipt-p1"));
}

// The deletion carries the version that was read, and the store refuses it because B's receipt has
// replaced that version. The reply is still success: what release promises, that A no longer holds
// the project, is true.
TEST(Release, AReceiptTakenOverMeanwhileStays) {
    FakeTool tool;
    tool.receipt("p1", "A", kT0);
    // Between the release's read and its deletion, Mac B reports the project done.
    InterleavedDatabase db(*tool.cloud, [&](Call call, int) {
        if (call == Call::ModifyRecords) tool.receipt("p1", "B", kT0 + 1);
    });
    tool.state.privateDatabase = &db;
    EXPECT_EQ(tool.reply(R"({"op":"release","record":"p1","openedOn":"A"})"), kOk);
    ASSERT_TRUE(tool.record("receipt-p1"));
    EXPECT_EQ(*cloud::get<std::string>(tool.record("receipt-p1")->values, "openedOn"), "B");
}

TEST(Release, NothingToReleaseIsSuccess) {
    // Without a zone and without a receipt the caller holds nothing, which is the state that
    // release is meant to reach.
    FakeTool noZone;
    EXPECT_EQ(noZone.reply(R"({"op":"release","record":"p1"})"), kOk);
    FakeTool noReceipt;
    noReceipt.addZone();
    EXPECT_EQ(noReceipt.reply(R"({"op":"release","record":"p1"})"), kOk);
}

TEST(Release, Failures) {
    struct Case {
        Call call;
        Code code;
        std::string reply;
    };
    // UnknownItem and ZoneNotFound mean that the receipt is gone already, so they count as success
    // in the read and in the deletion. Other errors are reported.
    const Case cases[] = {
        {Call::FetchRecord, Code::ServiceUnavailable, R"({"error":"busy","ok":false})"},
        {Call::FetchRecord, Code::UnknownItem, kOk},
        {Call::ModifyRecords, Code::UnknownItem, kOk},
        {Call::ModifyRecords, Code::ZoneNotFound, kOk},
        {Call::ModifyRecords, Code::NetworkFailure, R"({"error":"offline","ok":false})"},
        {Call::ModifyRecords, Code::PartialFailure, R"({"error":"ck_2","ok":false})"},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        // The requests give no "openedOn", so the caller is the default "a Mac". The receipt must
        // carry that name, or release would stop after the read and the failures set for
        // ModifyRecords would not be met.
        tool.receipt("p1", "a Mac", kT0);
        tool.cloud->failCall(c.call, ckError(c.code));
        EXPECT_EQ(tool.reply(R"({"op":"release","record":"p1"})"), c.reply);
    }
}

// Only a failure of the whole call is reported. Here the call succeeds and the error sits in the
// result for the one record, so the reply is success.
TEST(Release, TheDeletionsOwnResultIsNotExamined) {
    FakeTool tool;
    tool.receipt("p1", "a Mac", kT0);
    tool.cloud->failRecord("receipt-p1", RecordStep::Delete, ckError(Code::ServiceUnavailable));
    EXPECT_EQ(tool.reply(R"({"op":"release","record":"p1"})"), kOk);
}

// ---- done ----

TEST(Done, ReplacesAnyReceiptAndDeletesTheHandoffAtomically) {
    FakeTool tool;
    tool.handoffRecord("p1", "doc");
    tool.receipt("p1", "A", kT0 - 100);
    // The clock moves on so that the new receipt's time can be told from the sending time and from
    // that of A's receipt.
    tool.clock = kT0 + 60;
    EXPECT_EQ(tool.reply(R"({"op":"done","record":"p1","openedOn":"B"})"), kOk);
    EXPECT_FALSE(tool.record("p1"));
    auto r = tool.record("receipt-p1");
    ASSERT_TRUE(r);
    EXPECT_EQ(*cloud::get<std::string>(r->values, "openedOn"), "B");
    EXPECT_EQ(*cloud::get<cloud::Date>(r->values, "openedAt"), cloud::Date{kT0 + 60});
    ASSERT_EQ(tool.cloud->calls().size(), 1u);
    const auto& call = tool.cloud->calls()[0];
    EXPECT_EQ(call.saved, std::vector<std::string>{"receipt-p1"});
    EXPECT_EQ(call.deleted, std::vector<std::string>{"p1"});
    // Unlike claim, done overwrites whatever receipt is there, so B is not answered "taken"
    // although A held the project.
    EXPECT_EQ(call.policy, cloud::SavePolicy::AllKeys);
    // Saving the receipt and deleting the handoff must happen together. If only the deletion went
    // through, no receipt would show that the project was done; if only the save did, the handoff
    // would still be listed.
    EXPECT_TRUE(call.atomically);
}

TEST(Done, AHandoffAlreadyGoneIsFine) {
    FakeTool tool;
    // The zone is still needed, because the receipt is saved in it.
    tool.addZone();
    EXPECT_EQ(tool.reply(R"({"op":"done","record":"p1","openedOn":"B"})"), kOk);
    EXPECT_TRUE(tool.record("receipt-p1"));
}

TEST(Done, Failures) {
    struct Case {
        std::function<void(FakeTool&)> arrange;
        std::string reply;
    };
    // The receipt's own failure is reported with its message as "detail". Where the last argument
    // of failRecord is true, the reply follows from the deletion's own error instead: a handoff or
    // zone that is missing counts as deleted, and anything else is mapped.
    const Case cases[] = {
        {[](FakeTool& t) { t.cloud->failCall(Call::ModifyRecords, ckError(Code::RequestRateLimited)); },
         R"({"error":"busy","ok":false})"},
        {[](FakeTool& t) {
             t.cloud->failRecord("receipt-p1", RecordStep::Save, ckError(Code::QuotaExceeded, "Full."));
         },
         R"({"detail":"Full.","error":"storage_full","ok":false})"},
        // Atomic: a failing deletion fails the receipt's save as part of the batch.
        {[](FakeTool& t) { t.cloud->failRecord("p1", RecordStep::Delete, ckError(Code::ServiceUnavailable)); },
         R"({"detail":"The request failed because another record in it failed.","error":"ck_22","ok":false})"},
        {[](FakeTool& t) { t.cloud->failRecord("p1", RecordStep::Delete, ckError(Code::UnknownItem), true); }, kOk},
        {[](FakeTool& t) { t.cloud->failRecord("p1", RecordStep::Delete, ckError(Code::ZoneNotFound), true); }, kOk},
        {[](FakeTool& t) { t.cloud->failRecord("p1", RecordStep::Delete, ckError(Code::ServiceUnavailable), true); },
         R"({"error":"busy","ok":false})"},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        // A handoff is present in every case, so that a success despite UnknownItem comes from the
        // injected error and not from an empty zone.
        tool.handoffRecord("p1", "doc");
        c.arrange(tool);
        EXPECT_EQ(tool.reply(R"({"op":"done","record":"p1","openedOn":"B"})"), c.reply);
    }
}

// Done on "receipt-p1" writes its receipt as "receipt-receipt-p1" and would delete the record
// "receipt-p1", which is A's receipt for p1. Without a check of the type that claim would be lost.
// The last request proves that it still holds: C is told that A has the project.
TEST(Done, DeletesOnlyAHandoffNeverAReceiptOfThatName) {
    FakeTool tool;
    tool.receipt("p1", "A", kT0);
    EXPECT_EQ(tool.reply(R"({"op":"done","record":"receipt-p1","openedOn":"B"})"), kOk);
    ASSERT_TRUE(tool.record("receipt-p1"));
    EXPECT_EQ(tool.record("receipt-p1")->recordType, "Receipt");
    EXPECT_TRUE(tool.record("receipt-receipt-p1"));
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"C"})"),
              R"({"error":"taken","ok":false,"openedOn":"A"})");
}

TEST(Done, NoZoneReportsTheReceiptsFailureWithDetail) {
    // Done does not create the zone, so its receipt cannot be saved. Claim answers the same
    // situation with "empty" too, but without the detail.
    FakeTool tool;
    EXPECT_EQ(tool.reply(R"({"op":"done","record":"p1"})"),
              R"({"detail":"The zone \"Handoff\" does not exist.","error":"empty","ok":false})");
}

// ---- send ----

TEST(Send, SavesTheZoneThenTheWholeHandoff) {
    FakeTool tool;
    // An existing receipt neither blocks the send nor is removed by it, as the check further down
    // shows.
    tool.receipt("p1", "A", kT0 - 5);
    EXPECT_EQ(tool.reply(R"({"op":"send","record":"p1","doc":"AAEC","minReader":2,"schemaVersion":7})"), kOk);
    auto r = tool.record("p1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->recordType, "Handoff");
    EXPECT_EQ(*cloud::get<cloud::Bytes>(r->encryptedValues, "doc"), (cloud::Bytes{0, 1, 2}));
    // The document must not appear among the plain values as well, where it would be stored
    // unencrypted; a null pointer means the field is absent.
    EXPECT_FALSE(cloud::get<cloud::Bytes>(r->values, "doc"));
    EXPECT_EQ(*cloud::get<cloud::Date>(r->values, "sentAt"), cloud::Date{kT0});
    EXPECT_EQ(*cloud::get<std::int64_t>(r->values, "minReader"), 2);
    EXPECT_EQ(*cloud::get<std::int64_t>(r->values, "schemaVersion"), 7);
    EXPECT_TRUE(tool.record("receipt-p1"));  // receipts are not touched

    const auto& calls = tool.cloud->calls();
    ASSERT_EQ(calls.size(), 2u);
    // The zone comes first because a record cannot be saved into a zone that does not exist, and
    // the first send finds none.
    EXPECT_EQ(calls[0].call, Call::ModifyRecordZones);
    EXPECT_EQ(calls[0].saved, std::vector<std::string>{"Handoff"});
    EXPECT_EQ(calls[1].policy, cloud::SavePolicy::AllKeys);
    EXPECT_TRUE(calls[1].atomically);
}

// The second send leaves "minReader" out, and the stored value goes from 5 back to the default of
// 1: the new record replaces the old one whole and takes nothing over from it.
TEST(Send, ASecondSendReplacesTheFirst) {
    FakeTool tool;
    EXPECT_EQ(tool.reply(R"({"op":"send","record":"p1","doc":"AAEC","minReader":5})"), kOk);
    tool.clock += 10;
    // "BB==" is the single byte 4: 000001 and the upper two bits of the next 000001 make 00000100,
    // and the four spare bits are dropped.
    EXPECT_EQ(tool.reply(R"({"op":"send","record":"p1","doc":"BB=="})"), kOk);
    EXPECT_EQ(tool.cloud->records(tool.state.zoneId).size(), 1u);
    auto r = tool.record("p1");
    EXPECT_EQ(*cloud::get<cloud::Bytes>(r->encryptedValues, "doc"), (cloud::Bytes{4}));
    EXPECT_EQ(*cloud::get<std::int64_t>(r->values, "minReader"), 1);
    EXPECT_EQ(*cloud::get<cloud::Date>(r->values, "sentAt"), cloud::Date{kT0 + 10});
}

TEST(Send, Failures) {
    struct Case {
        std::function<void(FakeTool&)> arrange;
        std::string reply;
        // One call means that the tool stopped at the zone and did not try the record; two mean
        // that the record's save was reached and failed.
        std::size_t calls;
    };
    const Case cases[] = {
        {[](FakeTool& t) { t.cloud->failCall(Call::ModifyRecordZones, ckError(Code::NotAuthenticated)); },
         R"({"error":"no_account","ok":false})", 1},
        {[](FakeTool& t) { t.cloud->failCall(Call::ModifyRecords, ckError(Code::QuotaExceeded)); },
         R"({"error":"storage_full","ok":false})", 2},
        {[](FakeTool& t) { t.cloud->failRecord("p1", RecordStep::Save, ckError(Code::QuotaExceeded, "No space.")); },
         R"({"detail":"No space.","error":"storage_full","ok":false})", 2},
        {[](FakeTool& t) {
             // An empty message still produces a "detail" key with an empty text.
             t.cloud->failRecord("p1", RecordStep::Save, cloud::Error{"NSCocoaErrorDomain", 1, "", nullptr});
         },
         R"({"detail":"","error":"failed","ok":false})", 2},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        c.arrange(tool);
        EXPECT_EQ(tool.reply(R"({"op":"send","record":"p1","doc":""})"), c.reply);
        EXPECT_EQ(tool.cloud->calls().size(), c.calls);
        EXPECT_FALSE(tool.record("p1"));
    }
}

// ---- the life of a project ----

TEST(Lifecycle, SendClaimReleaseDone) {
    FakeTool tool;
    EXPECT_EQ(tool.reply(R"({"op":"send","record":"p1","doc":"ZG9j"})"), kOk);
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"A"})"), kOk);
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"C"})"),
              R"({"error":"taken","ok":false,"openedOn":"A"})");
    EXPECT_EQ(tool.reply(R"({"op":"release","record":"p1","openedOn":"A"})"), kOk);
    // C was refused while A held the project and succeeds now, because the release removed A's
    // receipt.
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"C"})"), kOk);
    EXPECT_EQ(tool.reply(R"({"op":"done","record":"p1","openedOn":"C"})"), kOk);
    // The handoff is gone from the list, but C's receipt is fresh and therefore not cleared. That
    // receipt is why A's late claim below is answered "taken" although nothing is left to open.
    EXPECT_EQ(tool.reply(R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":0})");
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1","openedOn":"A"})"),
              R"({"error":"taken","ok":false,"openedOn":"C"})");
}

}  // namespace
}  // namespace handoff_test
