// Receipts and the mapping of store errors to reply codes.
#include <gtest/gtest.h>

#include "support/fake_tool.hpp"

namespace handoff_test {
namespace {

// Codes with no reply word of their own come back as "ck_" plus the number, so 110 gives "ck_110",
// while related codes share a word: 3 and 4 both give "offline".
TEST(ErrorCode, MapsCloudKitCodesAndEverythingElse) {
    struct Case {
        std::int64_t code;
        const char* reply;
    };
    const Case cases[] = {
        {1, "ck_1"},   {2, "ck_2"},          {3, "offline"},    {4, "offline"},    {5, "not_set_up"},
        {6, "busy"},   {7, "busy"},          {8, "not_set_up"}, {9, "no_account"}, {10, "not_set_up"},
        {11, "empty"}, {12, "ck_12"},        {14, "ck_14"},     {22, "ck_22"},     {23, "busy"},
        {24, "ck_24"}, {25, "storage_full"}, {26, "empty"},     {27, "ck_27"},     {110, "ck_110"},
    };
    for (const Case& c : cases) {
        cloud::Error e{std::string(cloud::kErrorDomain), c.code, "x", nullptr};
        EXPECT_EQ(handoff::errorCode(e), c.reply) << c.code;
    }
    // The domain is looked at before the number: 25 means "storage_full" in CloudKit's domain, but
    // the same 25 from SQLite is just "failed".
    EXPECT_EQ(handoff::errorCode(cloud::Error{"NSCocoaErrorDomain", 3072, "cancelled", nullptr}), "failed");
    EXPECT_EQ(handoff::errorCode(cloud::Error{"SQLiteErrorDomain", 25, "unavailable", nullptr}), "failed");
}

TEST(Receipt, NamedAfterTheProjectWithCutNameAndTime) {
    FakeTool tool;
    tool.clock = kT0 + 12.5;
    const cloud::Record r = handoff::makeReceipt(tool.state, "receipt-p1", std::string(100, 'm'));
    EXPECT_EQ(r.recordType, "Receipt");
    // The prefix goes on even when the project's name already starts with it, so this receipt
    // cannot collide with "receipt-p1", the receipt of project "p1".
    EXPECT_EQ(r.recordId.recordName, "receipt-receipt-p1");
    EXPECT_EQ(r.recordId.zoneId, (cloud::ZoneId{"Handoff", std::string(cloud::kCurrentUserDefaultName)}));
    // With no tag, a save under IfServerRecordUnchanged counts as a new record and is refused if a
    // receipt already exists.
    EXPECT_FALSE(r.recordChangeTag);
    EXPECT_EQ(*cloud::get<std::string>(r.values, "project"), "receipt-p1");
    EXPECT_EQ(*cloud::get<std::string>(r.values, "openedOn"), std::string(80, 'm'));
    EXPECT_EQ(*cloud::get<cloud::Date>(r.values, "openedAt"), cloud::Date{kT0 + 12.5});
}

}  // namespace
}  // namespace handoff_test
