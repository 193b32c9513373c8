// Request validation and routing: what handleLine answers itself and what it hands on.
#include <gtest/gtest.h>

#include "codec.hpp"
#include "support/fake_tool.hpp"

namespace handoff_test {
namespace {

using cloud::Call;

// The empty call log matters as much as the reply: a request is validated completely, including
// the document of a send, before the cloud is asked for anything.
TEST(Dispatch, RejectsMalformedRequestsAndUnknownOperations) {
    struct Case {
        std::string line;
        std::string reply;
    };
    // Replies are compared as whole texts, so the alphabetical order of their keys is part of what
    // is tested.
    const std::string bad = R"({"error":"bad_request","ok":false})";
    const std::string unknown = R"({"error":"unknown_op","ok":false})";
    // A missing or non-text "op" is a bad request, while a text that matches no operation exactly,
    // case included, is unknown. In the raw strings \n is a JSON escape: the line stays valid JSON
    // and it is the base64 that fails.
    const Case cases[] = {
        {"{}", bad},
        {"[]", bad},
        {R"([{"op":"status"}])", bad},
        {R"("status")", bad},
        {"status", bad},
        {" ", bad},
        {R"({"op":5})", bad},
        {R"({"op":null})", bad},
        {R"({"record":"p1"})", bad},
        {R"({"op":"Status"})", unknown},
        {R"({"op":""})", unknown},
        {R"({"op":"stat"})", unknown},
        {R"({"op":"claim"})", bad},
        {R"({"op":"claim","record":""})", bad},
        {R"({"op":"claim","record":7})", bad},
        {R"({"op":"release","record":null})", bad},
        {R"({"op":"done","record":["p1"]})", bad},
        {R"({"op":"send","record":"p1"})", bad},
        {R"({"op":"send","doc":"YQ=="})", bad},
        {R"({"op":"send","record":"p1","doc":7})", bad},
        {R"({"op":"send","record":"p1","doc":"YQ"})", bad},
        {R"({"op":"send","record":"p1","doc":"YQ==\n"})", bad},
        {R"({"op":"send","record":"p1","doc":"Y Q=="})", bad},
        {R"({"op":"send","record":"p1","doc":"-_-_"})", bad},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        EXPECT_EQ(tool.reply(c.line), c.reply) << c.line;
        EXPECT_TRUE(tool.cloud->calls().empty()) << c.line;
    }
}

// "record" is a number here, which claim would refuse; status does not need the key and so does
// not check it.
TEST(Dispatch, ExtraKeysAreIgnored) {
    FakeTool tool;
    EXPECT_EQ(tool.reply(R"({"op":"status","record":5,"x":[1]})"),
              R"({"account":"available","container":"iCloud.com.orvento.clipvane","ok":true})");
}

TEST(Dispatch, OpenedOnDefaultsToAMacUnlessItIsAText) {
    struct Case {
        std::string extra;
        std::string stored;
    };
    const Case cases[] = {{"", "a Mac"},
                          {R"(,"openedOn":42)", "a Mac"},
                          {R"(,"openedOn":null)", "a Mac"},
                          {R"(,"openedOn":"")", ""},
                          {R"(,"openedOn":"Studio \/ 2")", "Studio / 2"}};
    for (const Case& c : cases) {
        FakeTool tool;
        // Without a zone the claim would answer "empty" and store no receipt.
        tool.addZone();
        EXPECT_EQ(tool.reply(R"({"op":"claim","record":"p1")" + c.extra + "}"), R"({"ok":true})");
        auto receipt = tool.record("receipt-p1");
        ASSERT_TRUE(receipt) << c.extra;
        EXPECT_EQ(*cloud::get<std::string>(receipt->values, "openedOn"), c.stored) << c.extra;
    }
}

// A number with no fraction counts as an integer, so 3.0 is 3, while 2.5, "3" and true leave the
// default of 1. 1e19 exceeds the 64-bit range (about 9.22e18) and also gives 1. The largest 64-bit
// value must arrive exactly, which a detour through a double would not allow.
TEST(Dispatch, SendIntegersFollowTheIntegerRule) {
    struct Case {
        std::string extra;
        std::int64_t minReader, schemaVersion;
    };
    // In the last case 1e400 stands inside a text, where it is no number and must not disturb the
    // keys after it.
    const Case cases[] = {
        {"", 1, 1},
        {R"(,"minReader":"3")", 1, 1},
        {R"(,"minReader":2.5)", 1, 1},
        {R"(,"minReader":true)", 1, 1},
        {R"(,"minReader":3.0)", 3, 1},
        {R"(,"schemaVersion":-1)", 1, -1},
        {R"(,"minReader":1e19,"schemaVersion":9223372036854775807)", 1, INT64_MAX},
        // Beyond the range of a double: missing, and the rest of the request still counts.
        {R"(,"minReader":1e400,"schemaVersion":4)", 1, 4},
        {R"(,"minReader":-1E+400,"ignored":[1e999,{"x":-9e9999}],"schemaVersion":5)", 1, 5},
        {R"(,"minReader":)" + std::string(400, '7') + R"(,"schemaVersion":6)", 1, 6},
        {R"(,"pad":"1e400","minReader":2)", 2, 1},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        EXPECT_EQ(tool.reply(R"({"op":"send","record":"p1","doc":"")" + c.extra + "}"), R"({"ok":true})");
        auto handoff = tool.record("p1");
        ASSERT_TRUE(handoff) << c.extra;
        EXPECT_EQ(*cloud::get<std::int64_t>(handoff->values, "minReader"), c.minReader) << c.extra;
        EXPECT_EQ(*cloud::get<std::int64_t>(handoff->values, "schemaVersion"), c.schemaVersion) << c.extra;
        // An empty document is still stored as a field: the pointer is not null and the bytes are
        // empty.
        EXPECT_TRUE(cloud::get<cloud::Bytes>(handoff->encryptedValues, "doc")->empty());
    }
}

// An out-of-range "op" is a bad request, not an unknown operation. Tolerating such numbers must
// not loosen the syntax: the stray x after 1e400 still spoils the line.
TEST(Dispatch, AnOutOfRangeNumberIsNotAText) {
    FakeTool tool;
    EXPECT_EQ(tool.reply(R"({"op":1e400})"), R"({"error":"bad_request","ok":false})");
    EXPECT_EQ(tool.reply(R"({"op":"claim","record":1e400})"), R"({"error":"bad_request","ok":false})");
    EXPECT_EQ(tool.reply(R"({"op":"status","n":1e400 x})"), R"({"error":"bad_request","ok":false})");
    EXPECT_EQ(tool.reply(R"({"op":"status","n":1e400})"),
              R"({"account":"available","container":"iCloud.com.orvento.clipvane","ok":true})");
}

// Both documents encode to 1066668 characters, since 800000 bytes need one padding sign and 800001
// fill the last group. Only the decoded length tells them apart, so a limit on the text's length
// could not replace this one.
TEST(Dispatch, DocumentLimitIs800000DecodedBytes) {
    FakeTool tool;
    const cloud::Bytes limit(800000, 0xAB);
    EXPECT_EQ(tool.reply(R"({"op":"send","record":"big","doc":")" + handoff::encodeBase64(limit) + "\"}"),
              R"({"ok":true})");
    EXPECT_EQ(*cloud::get<cloud::Bytes>(tool.record("big")->encryptedValues, "doc"), limit);

    const cloud::Bytes over(800001, 0xAB);
    // The first send left its calls in the log; they must go before the check that the refused
    // send made none.
    tool.cloud->clearCalls();
    EXPECT_EQ(tool.reply(R"({"op":"send","record":"big2","doc":")" + handoff::encodeBase64(over) + "\"}"),
              R"({"error":"bad_request","ok":false})");
    EXPECT_TRUE(tool.cloud->calls().empty());
}

TEST(Dispatch, RoutesEachOperationToItsCalls) {
    struct Case {
        std::string line;
        std::vector<Call> calls;
    };
    // The lists hold for an empty zone. Release stops after its read as there is no receipt, and
    // fetch has nothing stale to delete. Send saves the zone although it exists already.
    const Case cases[] = {
        {R"({"op":"status"})", {Call::AccountStatus}},
        {R"({"op":"fetch"})", {Call::RecordZoneChanges}},
        {R"({"op":"claim","record":"p"})", {Call::ModifyRecords}},
        {R"({"op":"release","record":"p"})", {Call::FetchRecord}},
        {R"({"op":"done","record":"p"})", {Call::ModifyRecords}},
        {R"({"op":"send","record":"p","doc":""})", {Call::ModifyRecordZones, Call::ModifyRecords}},
    };
    for (const Case& c : cases) {
        FakeTool tool;
        tool.addZone();
        tool.reply(c.line);
        std::vector<Call> made;
        for (const auto& log : tool.cloud->calls()) made.push_back(log.call);
        EXPECT_EQ(made, c.calls) << c.line;
    }
}

}  // namespace
}  // namespace handoff_test
