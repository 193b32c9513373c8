// The store semantics that the tool relies on, checked on every store so that the in-memory fake
// answers as the SQLite and PostgreSQL stores do.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "cloud/fake_store.hpp"
#include "cloud/postgres_store.hpp"
#include "cloud/sqlite_store.hpp"
#include "state.hpp"
#include "tool.hpp"
#include "wire.hpp"
#include "support/interleaved_database.hpp"
#include "support/postgres_server.hpp"
#include "support/tool_process.hpp"

namespace handoff_test {
namespace {

using namespace cloud;

// The same zone name and owner that the tool gives its receipts, so records made here and records
// made through the tool share one zone.
const ZoneId kZone{"Handoff", std::string(kCurrentUserDefaultName)};

RecordId rid(const std::string& name) { return RecordId{name, kZone}; }

// Builds a record with no encrypted values and no change tag. Under IfServerRecordUnchanged such a
// record can only be created, never overwrite one, so a test that wants to replace by name passes
// AllKeys.
Record rec(const std::string& name, Fields values = {}, std::string type = "Receipt") {
    return Record{std::move(type), rid(name), std::move(values), {}, {}};
}

// A store under test: the same cases run on each.
struct StoreUnderTest {
    // The fixture holds each store through a pointer to this base, so the destructor must be
    // virtual for the derived members, such as folders and containers, to be released.
    virtual ~StoreUnderTest() = default;
    // Returns false with a reason in whyNot when the store cannot run here. The fixture then skips
    // the test instead of failing it.
    virtual bool open(std::string* whyNot) = 0;
    // Ask for this again after setPageSize: two of the stores replace their container there, and a
    // reference taken earlier belongs to the old one.
    virtual Database& db() = 0;
    virtual void setPageSize(int n) = 0;
};

// The fake is itself a Database, so there is nothing to open, and a new page size takes effect on
// the same object.
struct FakeStore : StoreUnderTest {
    bool open(std::string*) override { return true; }
    std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
    Database& db() override { return *cloud; }
    void setPageSize(int n) override { cloud->setPageSize(n); }
};

// The members build on each other in this order: the options need the folder and the container
// needs the options. Destruction runs backwards, so the container is let go before the folder.
struct SqliteStore : StoreUnderTest {
    bool open(std::string*) override { return true; }
    TempDir dir;
    SqliteOptions options{dir.path() / "store.sqlite"};
    std::shared_ptr<Container> container = openSqliteContainer("iCloud.test", options);
    Database& db() override { return container->privateCloudDatabase(); }
    // The page size is read from the options at opening, so the container is opened again. The
    // file stays the same, and records saved before the change are still there.
    void setPageSize(int n) override {
        options.pageSize = n;
        container = openSqliteContainer("iCloud.test", options);
    }
};

// A database of its own on the test process's server.
struct PostgresStore : StoreUnderTest {
    // The container stays null until this has returned true, so db() and setPageSize must not be
    // called before it or after a failure.
    bool open(std::string* whyNot) override {
        PostgresServer* server = PostgresServer::shared(whyNot);
        if (!server) return false;
        options.uri = server->newDatabase();
        container = openPostgresContainer("iCloud.test", options);
        return true;
    }
    PostgresOptions options;
    std::shared_ptr<Container> container;
    Database& db() override { return container->privateCloudDatabase(); }
    void setPageSize(int n) override {
        // The options keep the URI of the database made in open(), so the new container sees the
        // same records under the new page size.
        options.pageSize = n;
        container = openPostgresContainer("iCloud.test", options);
    }
};

// One parameter of the suite. The name ends up in the test's name, and make runs once for each
// test, so no test sees another's records.
struct StoreKind {
    std::string name;
    std::function<std::unique_ptr<StoreUnderTest>()> make;
};

class StoreSemantics : public ::testing::TestWithParam<StoreKind> {
protected:
    // A skip raised in SetUp keeps the test body from running, so the bodies can use db() without
    // asking whether the store opened.
    void SetUp() override {
        std::string whyNot;
        if (!store->open(&whyNot)) GTEST_SKIP() << whyNot;
    }
    // Made while the fixture is constructed, when GetParam() is already set, but opened only in
    // SetUp, where a skip can be reported.
    std::unique_ptr<StoreUnderTest> store = GetParam().make();
    Database& db() { return store->db(); }
    // ASSERT_TRUE leaves only this function. If the zone cannot be made, the test body still goes
    // on and its later checks fail as well.
    void makeZone() { ASSERT_TRUE(db().modifyRecordZones({RecordZone{kZone}})); }
    // The defaults, unchanged policy and atomic, suit a careful first save. A true result means
    // only that the call went through; whether each record was saved stands in saveResults.
    Result<ModifyRecordsResult> save(std::vector<Record> records,
                                     SavePolicy policy = SavePolicy::IfServerRecordUnchanged, bool atomically = true) {
        return db().modifyRecords(records, {}, policy, atomically);
    }
};

// The store type travels in the template argument, so the lambda captures nothing and fits the
// plain std::function in StoreKind.
template <class Store>
StoreKind kind(std::string name) {
    return {std::move(name), [] { return std::make_unique<Store>(); }};
}
// The last argument names each instance after its store, giving test names that end in "/Fake",
// "/Sqlite" or "/Postgres", which is handy for filtering.
INSTANTIATE_TEST_SUITE_P(Stores, StoreSemantics,
                         ::testing::Values(kind<FakeStore>("Fake"), kind<SqliteStore>("Sqlite"),
                                           kind<PostgresStore>("Postgres")),
                         [](const auto& instance) { return instance.param.name; });

// The same lookup is made before and after the zone exists. The two failures need different codes,
// since one calls for making the zone and the other only says that the record is absent.
TEST_P(StoreSemantics, FetchTellsMissingZoneFromMissingRecord) {
    auto noZone = this->db().fetchRecord(rid("x"));
    ASSERT_FALSE(noZone);
    EXPECT_TRUE(noZone.error().is(Code::ZoneNotFound));
    this->makeZone();
    auto noRecord = this->db().fetchRecord(rid("x"));
    ASSERT_FALSE(noRecord);
    EXPECT_TRUE(noRecord.error().is(Code::UnknownItem));
}

TEST_P(StoreSemantics, RecordsKeepEveryValueExactly) {
    this->makeZone();
    // The length is given because a plain literal would end at the NUL: two letters, the NUL,
    // "ird/" and the two bytes of the accented letter make 9. The name also holds a slash, so a
    // store may neither cut nor split it.
    Record r = rec(std::string("we\0ird/\xC3\xA9", 9),
                   {{"text", std::string("a\0b", 3)},
                    {"empty", std::string()},
                    {"min", std::int64_t{INT64_MIN}},
                    {"date", Date{1772357400.125}},
                    {"bytes", Bytes{}}},
                   "Handoff");
    // Encrypted values live in a map apart from the plain ones and must come back there. The bytes
    // 0 and 255 would show any handling of them as text.
    r.encryptedValues.emplace("doc", Bytes{0, 255, 10});
    auto saved = this->save({r});
    ASSERT_TRUE(saved);
    // There are two levels of result: the call as a whole, then one result per record. Both have
    // to be looked at before the saved record is used.
    const auto& result = saved->saveResults.at(r.recordId);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->recordChangeTag);

    auto back = this->db().fetchRecord(r.recordId);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->recordType, "Handoff");
    EXPECT_EQ(back->recordId, r.recordId);
    EXPECT_EQ(back->values, r.values);
    EXPECT_EQ(back->encryptedValues, r.encryptedValues);
    // The tag handed out by the save must be the one a later fetch gives, or a save based on
    // either copy would be refused as stale.
    EXPECT_EQ(back->recordChangeTag, result->recordChangeTag);
}

// Neither record carries a tag, so each save claims that the name is new. The first is right; the
// second must lose without touching what the first wrote. Claiming a receipt rests on this.
TEST_P(StoreSemantics, PolicyZeroRefusesANewRecordWhoseNameExists) {
    this->makeZone();
    ASSERT_TRUE(this->save({rec("r", {{"openedOn", std::string("A")}})}));
    auto second = this->save({rec("r", {{"openedOn", std::string("B")}})});
    ASSERT_TRUE(second);
    const auto& failed = second->saveResults.at(rid("r"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(Code::ServerRecordChanged));
    // The refusal carries the record that stands in the store, so the loser can tell who holds it
    // without a second request.
    ASSERT_TRUE(failed.error().serverRecord);
    EXPECT_EQ(*get<std::string>(failed.error().serverRecord->values, "openedOn"), "A");
    EXPECT_EQ(*get<std::string>(this->db().fetchRecord(rid("r"))->values, "openedOn"), "A");
}

TEST_P(StoreSemantics, PolicyZeroComparesChangeTags) {
    this->makeZone();
    auto first = this->save({rec("r", {{"v", std::int64_t{1}}})});
    // This copy has the tag of the first save. It is not refreshed after the update below, which
    // is what makes the third save stale.
    Record current = *first->saveResults.at(rid("r"));
    current.values["v"] = std::int64_t{2};
    auto updated = this->save({current});
    ASSERT_TRUE(updated->saveResults.at(rid("r")));
    // A successful save must change the tag; otherwise two writers holding the same copy could
    // both pass the comparison.
    EXPECT_NE(updated->saveResults.at(rid("r"))->recordChangeTag, current.recordChangeTag);

    current.values["v"] = std::int64_t{3};  // still carries the first tag
    auto stale = this->save({current});
    EXPECT_TRUE(stale->saveResults.at(rid("r")).error().is(Code::ServerRecordChanged));

    // A tag says that the record was read before. If it no longer exists, the save fails with
    // UnknownItem instead of creating it again.
    Record ghost = rec("ghost");
    ghost.recordChangeTag = "7";
    EXPECT_TRUE(this->save({ghost})->saveResults.at(rid("ghost")).error().is(Code::UnknownItem));
}

TEST_P(StoreSemantics, PolicyTwoReplacesTheWholeRecord) {
    this->makeZone();
    ASSERT_TRUE(this->save({rec("r", {{"old", std::int64_t{1}}, {"v", std::int64_t{1}}})}));
    // AllKeys compares no tags, so a record without one may replace what is there. It does not
    // merge either: "old" is missing from the new record and must vanish from the store.
    auto replaced = this->save({rec("r", {{"v", std::int64_t{2}}})}, SavePolicy::AllKeys);
    ASSERT_TRUE(replaced->saveResults.at(rid("r")));
    EXPECT_EQ(this->db().fetchRecord(rid("r"))->values, (Fields{{"v", std::int64_t{2}}}));
}

// Even AllKeys, which overwrites any version, may not turn a Receipt into a Handoff. The attempt
// fails with InvalidArguments and the stored record stays as it was.
TEST_P(StoreSemantics, ARecordKeepsItsType) {
    this->makeZone();
    ASSERT_TRUE(this->save({rec("r")}));
    auto other = this->save({rec("r", {}, "Handoff")}, SavePolicy::AllKeys);
    EXPECT_TRUE(other->saveResults.at(rid("r")).error().is(Code::InvalidArguments));
    EXPECT_EQ(this->db().fetchRecord(rid("r"))->recordType, "Receipt");
}

TEST_P(StoreSemantics, AtomicModifyAppliesAllOrNothing) {
    this->makeZone();
    ASSERT_TRUE(this->save({rec("taken")}));
    // Only "taken" is at fault, as it exists and the new copy has no tag. The other save and the
    // deletion would have gone through, so they report BatchRequestFailed, which lets a caller
    // find the real cause.
    auto atomic = this->db().modifyRecords({rec("fresh"), rec("taken")}, {rid("gone")},
                                           SavePolicy::IfServerRecordUnchanged, true);
    ASSERT_TRUE(atomic);
    EXPECT_TRUE(atomic->saveResults.at(rid("taken")).error().is(Code::ServerRecordChanged));
    EXPECT_TRUE(atomic->saveResults.at(rid("fresh")).error().is(Code::BatchRequestFailed));
    EXPECT_TRUE(atomic->deleteResults.at(rid("gone")).error().is(Code::BatchRequestFailed));
    EXPECT_FALSE(this->db().fetchRecord(rid("fresh")));

    // The same two saves without atomicity: "fresh" is now stored although "taken" is refused
    // beside it.
    auto loose = this->db().modifyRecords({rec("fresh"), rec("taken")}, {}, SavePolicy::IfServerRecordUnchanged, false);
    EXPECT_TRUE(loose->saveResults.at(rid("fresh")));
    EXPECT_TRUE(loose->saveResults.at(rid("taken")).error().is(Code::ServerRecordChanged));
    EXPECT_TRUE(this->db().fetchRecord(rid("fresh")));
}

TEST_P(StoreSemantics, SavingAndDeletingTogether) {
    this->makeZone();
    ASSERT_TRUE(this->save({rec("old", {}, "Handoff")}));
    // One atomic call may mix saves and deletions, so a record can be swapped for another with no
    // moment at which both or neither exist.
    auto both = this->db().modifyRecords({rec("new")}, {rid("old"), rid("never")}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->saveResults.at(rid("new")));
    EXPECT_TRUE(both->deleteResults.at(rid("old")));
    EXPECT_TRUE(both->deleteResults.at(rid("never")));  // deleting what is not there succeeds
    EXPECT_TRUE(this->db().fetchRecord(rid("old")).error().is(Code::UnknownItem));
    EXPECT_TRUE(this->db().fetchRecord(rid("new")));

    // Saving and deleting the same record in one call has no sensible order, so the whole call
    // fails here and there are no results per record to look at.
    auto twice = this->db().modifyRecords({rec("new")}, {rid("new")}, SavePolicy::AllKeys, true);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(Code::InvalidArguments));
}

TEST_P(StoreSemantics, ADeletionWithAChangeTagTakesOnlyThatVersion) {
    this->makeZone();
    auto saved = this->save({rec("same"), rec("changed"), rec("gone")});
    ASSERT_TRUE(saved);
    std::map<std::string, Record> read;
    // Keeps each record as first saved, tag included. The copies go out of date on purpose when
    // "changed" is saved again and "gone" is deleted.
    for (const auto& [id, r] : saved->saveResults) read.emplace(id.recordName, *r);
    ASSERT_TRUE(this->save({rec("changed", {{"v", std::int64_t{2}}})}, SavePolicy::AllKeys));
    ASSERT_TRUE(this->db().modifyRecords({}, {rid("gone")}, SavePolicy::AllKeys, true));

    // Builds a deletion that holds only for the version in the map, much as
    // IfServerRecordUnchanged does for saves.
    const auto asRead = [&](const char* name) { return RecordDeletion::ifUnchanged(read.at(name)); };
    // Three cases in one atomic call: "same" still matches, "changed" has a newer tag and "gone"
    // no longer exists. The last two each report their own reason, and "same" is held back because
    // of them.
    auto atomic = this->db().modifyRecords({}, {asRead("same"), asRead("changed"), asRead("gone")},
                                           SavePolicy::IfServerRecordUnchanged, true);
    ASSERT_TRUE(atomic);
    const auto& changed = atomic->deleteResults.at(rid("changed"));
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().is(Code::ServerRecordChanged));
    ASSERT_TRUE(changed.error().serverRecord);
    EXPECT_EQ(*get<std::int64_t>(changed.error().serverRecord->values, "v"), 2);
    // A plain deletion of a missing record succeeds, but one tied to a version does not: the
    // caller learns that someone else removed it first.
    EXPECT_TRUE(atomic->deleteResults.at(rid("gone")).error().is(Code::UnknownItem));
    EXPECT_TRUE(atomic->deleteResults.at(rid("same")).error().is(Code::BatchRequestFailed));
    EXPECT_TRUE(this->db().fetchRecord(rid("same")));

    // With nothing failing beside it, the same deletion goes through, which shows that its tag was
    // good all along.
    auto alone = this->db().modifyRecords({}, {asRead("same")}, SavePolicy::IfServerRecordUnchanged, true);
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->deleteResults.at(rid("same")));
    EXPECT_TRUE(this->db().fetchRecord(rid("same")).error().is(Code::UnknownItem));
    EXPECT_TRUE(this->db().fetchRecord(rid("changed")));
}

TEST_P(StoreSemantics, ADeletionOfOneTypeLeavesARecordOfAnotherAlone) {
    this->makeZone();
    auto saved = this->save({rec("receipt-p1"), rec("p1", {}, "Handoff")});
    ASSERT_TRUE(saved);
    // A copy with the right name and tag but the wrong type, for the last part of the test, where
    // the type alone must decide.
    Record asHandoff = *saved->saveResults.at(rid("receipt-p1"));
    asHandoff.recordType = "Handoff";

    // Project "p1" has the receipt "receipt-p1", but a project may itself be called "receipt-p1".
    // Deleting by name alone would let the handoff of one project take away the receipt of the
    // other.
    auto typed = this->db().modifyRecords(
        {}, {RecordDeletion::ofType(rid("receipt-p1"), "Handoff"), RecordDeletion::ofType(rid("p1"), "Handoff")},
        SavePolicy::AllKeys, true);
    ASSERT_TRUE(typed);
    EXPECT_TRUE(typed->deleteResults.at(rid("receipt-p1")));  // as a missing record: nothing to do
    EXPECT_TRUE(typed->deleteResults.at(rid("p1")));
    EXPECT_EQ(this->db().fetchRecord(rid("receipt-p1"))->recordType, "Receipt");
    EXPECT_TRUE(this->db().fetchRecord(rid("p1")).error().is(Code::UnknownItem));

    // The tag matches the stored receipt, yet the type does not, so the record counts as missing.
    // As the deletion is tied to a version, missing means UnknownItem here, not success.
    auto tagged = this->db().modifyRecords({}, {RecordDeletion::ifUnchanged(asHandoff)}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(tagged);
    EXPECT_TRUE(tagged->deleteResults.at(rid("receipt-p1")).error().is(Code::UnknownItem));
    EXPECT_TRUE(this->db().fetchRecord(rid("receipt-p1")));
}

TEST_P(StoreSemantics, RecordsOfAMissingZoneFailOneByOne) {
    // The call itself succeeds and each record reports ZoneNotFound, even though it is atomic:
    // every one has its own reason to fail, so none shows BatchRequestFailed.
    auto r = this->db().modifyRecords({rec("a")}, {rid("b")}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->saveResults.at(rid("a")).error().is(Code::ZoneNotFound));
    EXPECT_TRUE(r->deleteResults.at(rid("b")).error().is(Code::ZoneNotFound));
}

TEST_P(StoreSemantics, SavingAZoneAgainKeepsItsRecords) {
    this->makeZone();
    ASSERT_TRUE(this->save({rec("r")}));
    // Making the zone can therefore be repeated without asking first whether it exists; a second
    // save neither fails nor empties it.
    auto again = this->db().modifyRecordZones({RecordZone{kZone}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->saveResults.at(kZone));
    EXPECT_TRUE(this->db().fetchRecord(rid("r")));
}

TEST_P(StoreSemantics, ZoneChangesComeInPagesWithTokens) {
    // Reading changes names one zone for the whole call, so a missing zone fails the call itself,
    // unlike modifyRecords, which reports it for each record.
    auto none = this->db().recordZoneChanges(kZone, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(Code::ZoneNotFound));

    // With pages of three, the ten records below come as 3, 3, 3 and 1. The size is set before the
    // first write, but db() is asked for anew in each call, so the reopened store is used.
    this->store->setPageSize(3);
    this->makeZone();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(this->save({rec("r" + std::to_string(i))}));
    // A changed record moves to the end of the order and shows once, in its latest form, so r0 is
    // expected after r9 and not in its old first place.
    ASSERT_TRUE(this->save({rec("r0", {{"v", std::int64_t{1}}})}, SavePolicy::AllKeys));  // r0 now changed last

    std::vector<std::string> seen;
    std::vector<std::size_t> pageSizes;
    std::optional<ChangeToken> token;
    for (;;) {
        auto page = this->db().recordZoneChanges(kZone, token);
        ASSERT_TRUE(page);
        pageSizes.push_back(page->modificationResults.size());
        for (const auto& [id, r] : page->modificationResults) seen.push_back(id.recordName);
        // Each page starts where the token of the one before left off. Passing the old token again
        // would read the same page forever.
        token = page->changeToken;
        if (!page->moreComing) break;
    }
    EXPECT_EQ(pageSizes, (std::vector<std::size_t>{3, 3, 3, 1}));
    EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r0"}));

    // From the last token only what changed since shows, deletions included.
    ASSERT_TRUE(this->db().modifyRecords({rec("r10")}, {rid("r3")}, SavePolicy::AllKeys, true));
    // The token is that of the last page, so r0 to r9 are not repeated. r10 comes as a record,
    // while r3 shows only among the deletions, by its id.
    auto later = this->db().recordZoneChanges(kZone, token);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->modificationResults.size(), 1u);
    EXPECT_EQ(later->modificationResults[0].first.recordName, "r10");
    EXPECT_EQ(later->deletions, std::vector<RecordId>{rid("r3")});
    EXPECT_FALSE(later->moreComing);

    // A token the store cannot read is answered as an expired one, so a caller needs a single way
    // out: start over without a token.
    auto bad = this->db().recordZoneChanges(kZone, ChangeToken{"not a token"});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(Code::ChangeTokenExpired));
}

// Each record handed over on its own is the record saved, and the one the page holds, however the
// records before it differed: other keys, a key of another kind, no fields at all, an encrypted
// value only, many fields and then all but one of them.
TEST_P(StoreSemantics, ZoneChangesHandedOverOneAtATimeMatchThePage) {
    this->makeZone();
    Record encryptedOnly = rec("enc", {}, "Handoff");
    encryptedOnly.encryptedValues.emplace("doc", Bytes{1, 2, 3});
    Record both = rec("both", {{"v", std::string("text")}}, "Handoff");
    both.encryptedValues.emplace("doc", Bytes{});
    Fields many;
    for (int i = 0; i < 300; ++i) many.emplace("k" + std::to_string(i), std::int64_t{i});
    Fields most = many;
    // One key out of 300 is missing from the next record. If a reader fills the same record again
    // and forgets to drop old fields, k150 is left over and the comparison fails.
    most.erase("k150");
    const std::vector<Record> records = {
        rec("big", {{"a", std::string(100, 'a')}, {"b", Bytes(2000, 7)}, {"c", std::int64_t{3}}, {"d", Date{4.5}}}),
        rec("fewer", {{"b", Bytes{9}}}),
        rec("kind", {{"b", std::string("now a text")}, {"a", Date{1}}}),
        rec("none"),
        encryptedOnly,
        both,
        rec("again", {{"a", std::string()}, {"c", std::int64_t{-1}}}),
        rec("many", many),
        rec("most", most),
    };
    // The pointers lead into the records vector, which is const and so never moves its elements
    // while the map is in use.
    std::map<std::string, const Record*> saved;
    for (const Record& r : records) {
        ASSERT_TRUE(this->save({r}));
        saved[r.recordId.recordName] = &r;
    }
    // One deletion among the changes lets both ways of reading be compared on it. It leaves eight
    // of the nine records.
    ASSERT_TRUE(this->db().modifyRecords({}, {rid("none")}, SavePolicy::AllKeys, true));

    // Compares the tag too, which works between two reads of the store. Against the records as
    // built, the loop compares field by field without the tag, since those never got one.
    const auto same = [](const Record& a, const Record& b) {
        return a.recordType == b.recordType && a.recordId == b.recordId && a.values == b.values &&
               a.encryptedValues == b.encryptedValues && a.recordChangeTag == b.recordChangeTag;
    };
    for (const int pageSize : {2, 100}) {
        SCOPED_TRACE(pageSize);
        this->store->setPageSize(pageSize);
        std::optional<ChangeToken> token;
        std::size_t pages = 0;
        for (;;) {
            // Both reads below start from the same token, so they must cover the same page. The
            // token only moves on once the two have been compared.
            auto page = this->db().recordZoneChanges(kZone, token);
            ASSERT_TRUE(page);
            std::vector<std::pair<RecordId, Result<Record>>> handed;
            // The handler copies each id and record, so they can be compared after the call has
            // ended and whatever is done with the passed objects in between.
            auto each = this->db().fetchRecordZoneChanges(
                kZone, token, [&](const RecordId& id, Result<Record>& r) { handed.emplace_back(id, r); });
            ASSERT_TRUE(each);
            // The records went to the handler, so the returned page holds none. The deletions,
            // token and moreComing flag still come back in it.
            EXPECT_TRUE(each->modificationResults.empty());
            EXPECT_EQ(each->deletions, page->deletions);
            EXPECT_EQ(each->changeToken.opaque, page->changeToken.opaque);
            EXPECT_EQ(each->moreComing, page->moreComing);
            // Must stop the test on a difference, as the loop below uses one index for both lists.
            ASSERT_EQ(handed.size(), page->modificationResults.size());
            for (std::size_t i = 0; i < handed.size(); ++i) {
                const auto& [id, r] = page->modificationResults[i];
                EXPECT_EQ(handed[i].first, id);
                ASSERT_TRUE(r && handed[i].second);
                EXPECT_TRUE(same(*handed[i].second, *r)) << id.recordName;
                const Record& expected = *saved.at(id.recordName);
                EXPECT_EQ(handed[i].second->recordType, expected.recordType) << id.recordName;
                EXPECT_EQ(handed[i].second->values, expected.values) << id.recordName;
                EXPECT_EQ(handed[i].second->encryptedValues, expected.encryptedValues) << id.recordName;
            }
            ++pages;
            token = page->changeToken;
            if (!page->moreComing) break;
        }
        // Eight records in pages of two fill exactly four pages. The fourth is full and must still
        // say that nothing more is coming, or a fifth, empty page would be read.
        EXPECT_EQ(pages, pageSize == 2 ? 4u : 1u);
    }
}

// ---- the SQLite store on its own ----

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(SqliteStore, FileIsPrivateAndCreatedOnlyWhenUsed) {
    TempDir dir;
    const auto file = dir.path() / "a" / "b" / "store.sqlite";
    auto container = openSqliteContainer("iCloud.test", SqliteOptions{file});
    EXPECT_EQ(container->accountStatus(), AccountStatus::Available);
    // Neither opening the container nor asking for the account status may touch the disk; not even
    // the first folder exists until the first real request.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));

    ASSERT_TRUE(container->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));
    EXPECT_EQ(modeOf(file), 0600u);
    // Every folder the store has to create is closed to other users as well, not just the file.
    // Both missing levels are checked.
    EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
    // Records pass through the write-ahead log before they reach the main file, so it needs the
    // same mode. It is looked for while the container is open, as SQLite removes it when the last
    // connection closes.
    const auto wal = std::filesystem::path(file.string() + "-wal");
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_EQ(modeOf(wal), 0600u);
}

// A home folder reached through a link ("/home -> /var/home") is common; only a link as the store
// file itself is refused, and what it points to is left untouched.
TEST(SqliteStore, LinkedFoldersAreFollowedButALinkedFileIsNot) {
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() / "var" / "home" / "deep");
    fs::create_directory_symlink(dir.path() / "var" / "home", dir.path() / "home");
    // A relative link is resolved from the folder it lies in: "var/hop" leads to "home/deep"
    // beside "var", and "home" is a link again, which ends in "var/home/deep".
    fs::create_directory_symlink("../home/deep", dir.path() / "var" / "hop");  // relative, through a second link
    // The first path needs one link followed and its folder exists. The second passes two links
    // and has a folder "new" that the store must create at the far end.
    const fs::path viaLinks[] = {dir.path() / "home" / "store.sqlite",
                                 dir.path() / "var" / "hop" / "new" / "store.sqlite"};
    for (const fs::path& file : viaLinks) {
        {
            // The inner block closes this container, so the read that follows has to find the file
            // again through the links.
            auto c = openSqliteContainer("x", SqliteOptions{file});
            ASSERT_TRUE(c->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}})) << file;
            ASSERT_TRUE(c->privateCloudDatabase().modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true)) << file;
        }
        auto reopened = openSqliteContainer("x", SqliteOptions{file});
        EXPECT_TRUE(reopened->privateCloudDatabase().fetchRecord(rid("r"))) << file;
        EXPECT_FALSE(fs::is_symlink(file)) << file;
    }

    const fs::path target = dir.path() / "target.sqlite";
    // The stream is a temporary, so the text is written out and the file closed by the end of the
    // statement, before anything links to it.
    std::ofstream(target) << "not a store";
    fs::create_symlink(target, dir.path() / "var" / "home" / "linked.sqlite");
    // The path goes through the linked folder "home", which is allowed, and ends in a linked file,
    // which is not. The refusal must come from the last part alone.
    auto c = openSqliteContainer("x", SqliteOptions{dir.path() / "home" / "linked.sqlite"});
    auto r = c->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}});
    ASSERT_FALSE(r);
    // Refused by the file system side and not by the store's rules, so the error does not pose as
    // a CloudKit one.
    EXPECT_FALSE(r.error().isCloudKit());
    std::string left;
    std::getline(std::ifstream(target), left);
    EXPECT_EQ(left, "not a store");
}

TEST(SqliteStore, ChangesOutliveTheConnection) {
    TempDir dir;
    SqliteOptions options{dir.path() / "s.sqlite"};
    {
        auto c = openSqliteContainer("x", options);
        ASSERT_TRUE(c->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));
        ASSERT_TRUE(c->privateCloudDatabase().modifyRecords({rec("r", {{"v", std::int64_t{5}}})}, {},
                                                            SavePolicy::AllKeys, true));
    }
    // The first container is gone by now, so the value can only come from the file.
    auto reopened = openSqliteContainer("x", options);
    auto r = reopened->privateCloudDatabase().fetchRecord(rid("r"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*get<std::int64_t>(r->values, "v"), 5);
}

// The kind column is part of the file format: stores written by earlier
// versions must read the same, whatever order Value's alternatives take.
TEST(SqliteStore, FieldKindsKeepTheirStoredNumbers) {
    TempDir dir;
    SqliteOptions options{dir.path() / "s.sqlite"};
    {
        auto c = openSqliteContainer("x", options);
        ASSERT_TRUE(c->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));
        ASSERT_TRUE(c->privateCloudDatabase().modifyRecords(
            {rec("r",
                 {{"text", std::string("t")}, {"bytes", Bytes{1}}, {"int", std::int64_t{7}}, {"date", Date{1.5}}})},
            {}, SavePolicy::AllKeys, true));
    }
    // Reads the table with plain SQLite. Through the store, a changed numbering would be written
    // and read back alike, and the test would not notice it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(options.file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT key, kind FROM fields", -1, &q, nullptr), SQLITE_OK);
    std::map<std::string, int> kinds;
    while (sqlite3_step(q) == SQLITE_ROW)
        kinds[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))] = sqlite3_column_int(q, 1);
    sqlite3_finalize(q);
    sqlite3_close(raw);
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"text", 0}, {"bytes", 1}, {"int", 2}, {"date", 3}}));
}

// Asks the file itself and not the store. The result is -1 if the query gives no row, which
// matches none of the expected sizes.
int pageSizeOf(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, "PRAGMA page_size", -1, &q, nullptr), SQLITE_OK);
    const int size = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int(q, 0) : -1;
    sqlite3_finalize(q);
    sqlite3_close(raw);
    return size;
}

// New files get small pages; a file made with other pages (by an earlier version, or by the sqlite3
// command) keeps them, and a value far larger than either page reads back whole from both.
TEST(SqliteStore, NewFilesGetSmallPagesAndOlderFilesKeepTheirs) {
    struct Case {
        const char* name;
        int madeWith;  // 0: the store makes the file
        int expected;
    };
    const Case cases[] = {{"new", 0, 1024}, {"4 KiB", 4096, 4096}, {"64 KiB", 65536, 65536}};
    for (const Case& c : cases) {
        TempDir dir;
        SqliteOptions options{dir.path() / "s.sqlite"};
        if (c.madeWith) {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(options.file.c_str(), &raw), SQLITE_OK);
            // The order matters: SQLite fixes the page size when the database is first written,
            // and it cannot be changed in WAL mode. So the size comes first, then the journal
            // mode, and the table makes sure that the file really has content.
            const std::string made = "PRAGMA page_size = " + std::to_string(c.madeWith) +
                                     "; PRAGMA journal_mode = WAL; CREATE TABLE other(x);";
            ASSERT_EQ(sqlite3_exec(raw, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(raw);
        }
        // 307200 bytes, which is 300 pages of 1 KiB and still more than four of 64 KiB, so the
        // value has to be spread over several pages in each case.
        Bytes big(300 * 1024);
        // The first term alone repeats every 256 bytes, and pages put back in the wrong order
        // would look right. The second shifts the pattern: byte 0 is 0 and byte 8192 is 1.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + i / 4099);
        {
            auto container = openSqliteContainer("x", options);
            auto& db = container->privateCloudDatabase();
            ASSERT_TRUE(db.modifyRecordZones({RecordZone{kZone}})) << c.name;
            ASSERT_TRUE(db.modifyRecords({rec("r", {{"doc", big}})}, {}, SavePolicy::AllKeys, true)) << c.name;
        }
        // Looked at after the store has written and closed the file, so a store that rebuilt an
        // older file with its own page size would be caught.
        EXPECT_EQ(pageSizeOf(options.file), c.expected) << c.name;
        auto reopened = openSqliteContainer("x", options);
        auto r = reopened->privateCloudDatabase().fetchRecord(rid("r"));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*get<Bytes>(r->values, "doc"), big) << c.name;
    }
}

TEST(SqliteStore, ConnectionsRacingForANewRecordHaveOneWinner) {
    TempDir dir;
    SqliteOptions options{dir.path() / "s.sqlite"};
    // The zone is made first, through a container that lives for this statement only, so the
    // racers compete for the record and nothing else.
    ASSERT_TRUE(openSqliteContainer("x", options)->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));
    constexpr int kRacers = 8;
    std::vector<std::shared_ptr<Container>> macs;
    for (int i = 0; i < kRacers; ++i) macs.push_back(openSqliteContainer("x", options));
    // Filled to full length with placeholder errors before any thread starts. Each thread then
    // writes only its own element, and the vector never grows, so no lock is needed.
    std::vector<Result<ModifyRecordsResult>> results(kRacers, std::unexpected(Error{}));
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
        // The index is captured by value, because the loop goes on changing its variable while the
        // thread runs.
        threads.emplace_back([&, i] {
            results[i] = macs[i]->privateCloudDatabase().modifyRecords(
                {rec("receipt-p", {{"openedOn", std::string("Mac ") + std::to_string(i)}})}, {},
                SavePolicy::IfServerRecordUnchanged, true);
        });
    }
    // The results may be read only after every thread has ended.
    for (auto& t : threads) t.join();
    int winners = 0;
    for (const auto& r : results) {
        // Losing the race is a result for the record, not a failed call. A racer that finds the
        // store locked must wait its turn instead of giving up.
        ASSERT_TRUE(r) << r.error().localizedDescription;
        const auto& one = r->saveResults.at(rid("receipt-p"));
        if (one) {
            ++winners;
        } else {
            EXPECT_TRUE(one.error().is(Code::ServerRecordChanged));
        }
    }
    // One winner exactly: two would mean that the check and the write were not one step, and none
    // would mean that the racers had blocked each other.
    EXPECT_EQ(winners, 1);
}

// Two processes on one store, taking turns: each sees the zone and the change count as the other
// left them, whatever it read before.
TEST(SqliteStore, ConnectionsTakingTurnsCountChangesTogether) {
    TempDir dir;
    SqliteOptions options{dir.path() / "s.sqlite"};
    auto one = openSqliteContainer("x", options), other = openSqliteContainer("x", options);
    Database& a = one->privateCloudDatabase();
    Database& b = other->privateCloudDatabase();
    std::map<std::string, std::int64_t> tags;
    // Saves one record and notes the number in its tag. The assertions leave only the lambda, so a
    // failed save shows again as a missing entry when the tags are compared.
    const auto save = [&](Database& db, const std::string& name) {
        auto r = db.modifyRecords({rec(name)}, {}, SavePolicy::AllKeys, true);
        ASSERT_TRUE(r) << r.error().localizedDescription;
        const auto& saved = r->saveResults.at(rid(name));
        ASSERT_TRUE(saved) << name << ": " << saved.error().localizedDescription;
        // The SQLite store uses the zone's change count as the tag, so it can be read as a number
        // and compared with the order of the saves.
        tags[name] = std::stoll(*saved->recordChangeTag);
    };

    // Both find no zone; then one of them makes it.
    for (Database* db : {&a, &b}) {
        auto early = db->modifyRecords({rec("early")}, {}, SavePolicy::AllKeys, true);
        ASSERT_TRUE(early);
        ASSERT_FALSE(early->saveResults.at(rid("early")));
        EXPECT_TRUE(early->saveResults.at(rid("early")).error().is(Code::ZoneNotFound));
    }
    ASSERT_TRUE(b.modifyRecordZones({RecordZone{kZone}}));

    save(b, "b1");
    save(a, "a1");
    save(b, "b2");
    // Deletions take a number from the same count. This one gets 4, which is why the next save is
    // expected to get 5.
    ASSERT_TRUE(b.modifyRecords({}, {RecordDeletion{rid("a1")}}, SavePolicy::AllKeys, true));
    save(a, "a2");
    save(b, "b3");
    // The count runs b1 1, a1 2, b2 3, the deletion 4, a2 5, b3 6. The refused saves of "early"
    // used up no number, and no number is given twice although the connections alternate.
    EXPECT_EQ(tags, (std::map<std::string, std::int64_t>{{"b1", 1}, {"a1", 2}, {"b2", 3}, {"a2", 5}, {"b3", 6}}));

    for (Database* db : {&a, &b}) {
        // Token 3 is the state after b2, so what follows is the deletion of a1, then a2 and b3.
        // Both connections must see it the same way and end at 6.
        auto changes = db->recordZoneChanges(kZone, ChangeToken{"3"});
        ASSERT_TRUE(changes) << changes.error().localizedDescription;
        ASSERT_EQ(changes->modificationResults.size(), 2u);
        EXPECT_EQ(changes->modificationResults[0].first, rid("a2"));
        EXPECT_EQ(changes->modificationResults[1].first, rid("b3"));
        EXPECT_EQ(changes->deletions, std::vector<RecordId>{rid("a1")});
        EXPECT_EQ(changes->changeToken.opaque, "6");
    }
}

TEST(SqliteStore, UnusableFilesFailCallsNotStatus) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder");
    {
        std::ofstream junk(dir.path() / "junk.sqlite");
        junk << std::string(4096, 'x');
    }
    // A folder in the place of the file cannot be opened, and 4096 letters are no SQLite database.
    // The first fails on opening, the second once its content is read.
    for (const char* name : {"folder", "junk.sqlite"}) {
        auto c = openSqliteContainer("x", SqliteOptions{dir.path() / name});
        // The status is answered without opening the file, so it stays Available; the trouble
        // shows in the first call that needs the store.
        EXPECT_EQ(c->accountStatus(), AccountStatus::Available);
        auto r = c->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}});
        ASSERT_FALSE(r) << name;
        EXPECT_FALSE(r.error().isCloudKit()) << name;
        EXPECT_FALSE(r.error().localizedDescription.empty());
    }
}

TEST(SqliteStore, AStoreHeldByAnotherWriterIsBusy) {
    TempDir dir;
    SqliteOptions options{dir.path() / "s.sqlite", 400, std::chrono::milliseconds(20)};
    auto holder = openSqliteContainer("x", options);
    ASSERT_TRUE(holder->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(options.file.c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so this connection
    // stands in for another process in the middle of a save.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto blocked = holder->privateCloudDatabase().modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(Code::ServiceUnavailable));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same container is used again once the lock is free, so a refused write must not leave
    // its connection in a broken state.
    EXPECT_TRUE(holder->privateCloudDatabase().modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true));
}

TEST(SqliteStore, AFirstReadDoesNotWaitForAWriter) {
    TempDir dir;
    SqliteOptions options{dir.path() / "s.sqlite", 400, std::chrono::milliseconds(20)};
    {
        auto setUp = openSqliteContainer("x", options);
        ASSERT_TRUE(setUp->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));
        ASSERT_TRUE(setUp->privateCloudDatabase().modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true));
    }
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(options.file.c_str(), &writer), SQLITE_OK);
    // In WAL mode a writer does not hold up readers. A first request could still be blocked if
    // opening the store needed the write lock, for instance to set up its tables, and that is what
    // the reads below rule out.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // A new process's first requests, while another one writes.
    auto reader = openSqliteContainer("x", options);
    EXPECT_TRUE(reader->privateCloudDatabase().fetchRecord(rid("r")));
    // A container of its own, so that this too is the first request on its connection.
    auto changes = openSqliteContainer("x", options)->privateCloudDatabase().recordZoneChanges(kZone, std::nullopt);
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->modificationResults.size(), 1u);
    // The write has to fail. That proves the lock was really held while the two reads went
    // through.
    auto write = openSqliteContainer("x", options)
                     ->privateCloudDatabase()
                     .modifyRecords({rec("w")}, {}, SavePolicy::AllKeys, true);
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().is(Code::ServiceUnavailable));

    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
}

TEST(SqliteStore, DefaultPathIsPerContainerUnlessOverridden) {
    TempDir dir;
    const char* savedHome = std::getenv("HOME");
    // Copied into a string, because the pointer from getenv need not stay valid once setenv has
    // changed the variable.
    const std::string home = savedHome ? savedHome : "";
    const char* savedStore = std::getenv(kStoreEnvironmentVariable);
    const std::string store = savedStore ? savedStore : "";

    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv(kStoreEnvironmentVariable);
    const auto folder = dir.path() / "Library" / "Application Support" / "clipvane-sync";
    EXPECT_EQ(defaultStorePath("iCloud.com.orvento.clipvane"), folder / "iCloud.com.orvento.clipvane.sqlite");
    // Slashes become %2F and spaces %20 while dots stay, so the identifier is always one file
    // name: even "../x y/z" ends up inside the folder.
    EXPECT_EQ(defaultStorePath("../x y/z"), folder / "..%2Fx%20y%2Fz.sqlite");
    ::setenv(kStoreEnvironmentVariable, "", 1);
    EXPECT_EQ(defaultStorePath(""), folder / ".sqlite");
    ::setenv(kStoreEnvironmentVariable, "/elsewhere/s.db", 1);
    // A path in the variable is taken as it stands. The container's identifier plays no part, so
    // two containers would share that file.
    EXPECT_EQ(defaultStorePath("iCloud.com.orvento.clipvane"), "/elsewhere/s.db");

    ::setenv("HOME", home.c_str(), 1);
    // The environment belongs to the whole test process, so a changed variable would send later
    // tests to another store. The saved pointer only tells whether the variable was set; its value
    // comes from the copy.
    if (savedStore) {
        ::setenv(kStoreEnvironmentVariable, store.c_str(), 1);
    } else {
        ::unsetenv(kStoreEnvironmentVariable);
    }
}

}  // namespace
}  // namespace handoff_test

namespace handoff_test {
namespace {

// Receipts older than thirty days are cleared by "fetch", through the tool's
// own operations on the SQLite store, with the clock set by the test and the
// zone read over several pages.
TEST(SqliteStore, FetchClearsReceiptsOlderThanThirtyDays) {
    TempDir dir;
    cloud::SqliteOptions options{dir.path() / "store.sqlite"};
    // Two records a page, so that the eight records of the test take several reads in a single
    // "fetch".
    options.pageSize = 2;
    auto container = cloud::openSqliteContainer("iCloud.test", options);
    handoff::ToolState state{"iCloud.test", container, {"clipvane-sync"}};
    double clock = 1772357400;  // 2026-03-01T09:30:00Z
    // Captures the clock by reference, so adding to the variable moves the tool's time for the
    // next request.
    state.now = [&] { return cloud::Date{clock}; };
    // Sends one request line through the tool and gives its reply as text, so the tests also fix
    // the exact form of the answers.
    auto reply = [&](std::string_view line) { return *handoff::serializeReply(handoff::handleLine(state, line)); };

    // "send" makes the zone; five handoffs and three receipts span several pages.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(reply(R"({"op":"send","record":"p)" + std::to_string(i) + R"(","doc":"eA=="})"), R"({"ok":true})");
    for (const char* r : {R"({"op":"claim","record":"a"})", R"({"op":"claim","record":"b"})"})
        ASSERT_EQ(reply(r), R"({"ok":true})");
    // Claims a and b are made on day 0 and c on day 10. By the end the first two are thirty days
    // and a second old, and c is only twenty days and a second.
    clock += 10 * 86400;
    ASSERT_EQ(reply(R"({"op":"claim","record":"c"})"), R"({"ok":true})");

    // Exactly thirty days after the first claims: not older yet.
    clock += 20 * 86400;
    // Only a receipt strictly older than thirty days is cleared, so a and b are still kept at this
    // very moment.
    EXPECT_NE(reply(R"({"op":"fetch"})").find(R"("receiptsCleared":0)"), std::string::npos);
    // A second later the two first receipts go; the third stays.
    clock += 1;
    // a and b are cleared and c is left. The count is in the reply, so the caller sees what the
    // request removed besides what it read.
    auto fetched = reply(R"({"op":"fetch"})");
    EXPECT_NE(fetched.find(R"("receiptsCleared":2)"), std::string::npos) << fetched;
    EXPECT_NE(fetched.find(R"("record":"p4")"), std::string::npos) << "every page was read";
    EXPECT_EQ(reply(R"({"op":"claim","record":"a","openedOn":"Other"})"), R"({"ok":true})")
        << "a cleared receipt frees its record";
    // This receipt is still in place, so another Mac is refused and told who holds it. The claim
    // gave no "openedOn", and "a Mac" is what stands in for it.
    EXPECT_EQ(reply(R"({"op":"claim","record":"c","openedOn":"Other"})"),
              R"({"error":"taken","ok":false,"openedOn":"a Mac"})");
}

// One Mac of a shared SQLite store, with its own connection and clock.
struct Mac {
    // Declared before the state, which is built from it. The order of the members, not that of the
    // initialiser list, decides which comes first.
    std::shared_ptr<cloud::Container> container;
    handoff::ToolState state;
    double clock;
    Mac(const cloud::SqliteOptions& options, double at)
        : container(cloud::openSqliteContainer("iCloud.test", options)),
          state("iCloud.test", container, {"clipvane-sync"}),
          clock(at) {
        // The function keeps the address of this object, so a Mac must stay where it was built: a
        // copy would go on reading the clock of the original.
        state.now = [this] { return cloud::Date{clock}; };
    }
    std::string reply(std::string_view line) { return *handoff::serializeReply(handoff::handleLine(state, line)); }
};

// A long fetch reads a stale receipt; before it clears it, the receipt's Mac releases it and
// another Mac claims the project. That new claim must survive, so a third Mac is refused.
TEST(SqliteStore, AFetchRacingReleaseAndClaimKeepsTheNewClaim) {
    TempDir dir;
    cloud::SqliteOptions options{dir.path() / "store.sqlite"};
    const double now = 1772357400;
    // The first Mac's clock is 31 days behind, so the receipts it writes are already stale for the
    // others without any clock being moved.
    Mac a(options, now - 31 * 86400), b(options, now), c(options, now);
    // Changed after the first three were opened, so only the fetcher reads pages of a single
    // record.
    options.pageSize = 1;
    Mac fetcher(options, now);

    // The send comes first because it makes the zone that the claims need. It also puts z at the
    // head of the change order.
    ASSERT_EQ(b.reply(R"({"op":"send","record":"z","doc":""})"), R"({"ok":true})");
    for (const char* p : {"p1", "q1"}) {
        ASSERT_EQ(a.reply(R"({"op":"claim","record":")" + std::string(p) + R"(","openedOn":"A"})"), R"({"ok":true})");
    }
    // Sent after the claims, so that p1 and q1 come behind both receipts. The fetch then still has
    // pages to read once it knows the stale receipts, which leaves time for the race.
    for (const char* p : {"p1", "q1"}) {
        ASSERT_EQ(b.reply(R"({"op":"send","record":")" + std::string(p) + R"(","doc":"eA=="})"), R"({"ok":true})");
    }
    // Pages of one record: z, receipt-p1, receipt-q1, p1, q1. Both receipts have been read when
    // the fourth page is asked for.
    InterleavedDatabase db(*fetcher.state.privateDatabase, [&](cloud::Call call, int earlier) {
        if (call != cloud::Call::RecordZoneChanges || earlier != 3) return;
        // Released and claimed again, receipt-p1 has the same name but is another version. The
        // fetch still has the old one in mind, and a deletion by name alone would remove B's
        // claim.
        ASSERT_EQ(a.reply(R"({"op":"release","record":"p1","openedOn":"A"})"), R"({"ok":true})");
        ASSERT_EQ(b.reply(R"({"op":"claim","record":"p1","openedOn":"B"})"), R"({"ok":true})");
    });
    // From here on the fetcher's requests pass through the wrapper, which runs the callback
    // between them. The other Macs keep their direct connections, so their own calls do not set it
    // off.
    fetcher.state.privateDatabase = &db;
    const std::string fetched = fetcher.reply(R"({"op":"fetch"})");
    // Only q1's receipt is cleared. A count of 2 would mean that the new claim on p1 went with the
    // old one.
    EXPECT_NE(fetched.find(R"("receiptsCleared":1})"), std::string::npos) << fetched;

    // B's claim survived, so C is turned away with B's name.
    EXPECT_EQ(c.reply(R"({"op":"claim","record":"p1","openedOn":"C"})"),
              R"({"error":"taken","ok":false,"openedOn":"B"})");
    // The stale receipt of q1, which nobody touched in between, really is gone, so the project can
    // be claimed again.
    EXPECT_EQ(c.reply(R"({"op":"claim","record":"q1","openedOn":"C"})"), R"({"ok":true})");
}

}  // namespace
}  // namespace handoff_test
