/*
 * Checks what an update signature must pass before it is accepted: strict base64 decoding, parsing
 * of the signature and key texts, the cryptographic check, and the comparison of the signed
 * version with the announced one. The first tests call the decoder and the version check directly,
 * while the fixture tests mostly go through verify_update with signatures freshly made by a
 * Signer. Error texts are compared whole, so a change of wording in the updater has to be made
 * here too. The two version texts at the top serve both groups of tests.
 */
#include <gtest/gtest.h>

#include "minisign.hpp"
#include "support.hpp"

namespace {

using namespace platform::updater::detail;
using cvtest::base64;

// Expected both from check_signed_version and from verify_update, which must pass this text on
// unchanged.
const std::string no_version =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// The signed version comes first and the announced one second. Both are plain strings, so swapped
// arguments would still compile.
std::string signed_for(const std::string& s, const std::string& announced) {
    return "The update was signed for version " + s + " but the update endpoint announced version " + announced +
           ". The endpoint response may have been tampered with to force installing a different release.";
}

// Copies by iterator range, so the length comes from the vector and a zero byte would not cut the
// text short.
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, DecodesStrictlyWithTheDecoderTexts) {
    EXPECT_EQ(text_of(*base64_decode("aGVsbG8=")), "hello");
    EXPECT_EQ(text_of(*base64_decode("aGVsbA==")), "hell");
    EXPECT_EQ(text_of(*base64_decode("aGVs")), "hel");
    EXPECT_EQ(text_of(*base64_decode("")), "");
    // The sextets 62, 63, 62, 63 join to the bytes 0xfb 0xff 0xbf. This covers the two symbols of
    // the standard alphabet that the URL-safe one replaces.
    EXPECT_EQ(text_of(*base64_decode("+/+/")), "\xfb\xff\xbf");

    struct Case {
        const char* in;
        const char* error;
    };
    // Symbol errors give the character code and its zero-based offset, so `-` is 45 at offset 3.
    // Five characters leave one over after a group of four, and its six bits cannot fill a byte,
    // so the length itself is refused. In the last two rows the unused low bits are not zero: in
    // `aGVsbG9=` the 9 stands for 61, binary 111101, whose last two bits belong to no byte, while
    // the 8 of the valid form stands for 60 and leaves them clear.
    const std::vector<Case> cases = {
        {"aGV-bG8=", "Invalid symbol 45, offset 3."},
        {"aGVs\nbG8=", "Invalid symbol 10, offset 4."},
        {"aG=sbG8=", "Invalid symbol 61, offset 2."},
        {"aGVsb", "Invalid input length: 5"},
        {"aGVsbG8", "Invalid padding"},
        {"aGVsbA=", "Invalid padding"},
        {"aGVsbG8==", "Invalid padding"},
        {"aGVsbG9=", "Invalid last symbol 57, offset 6."},
        {"aGVsbB==", "Invalid last symbol 66, offset 5."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), c.error) << c.in;
    }
}

TEST(SignedVersion, ComparesAsVersionsOrAsTexts) {
    struct Case {
        const char* comment;
        const char* announced;
        bool ok;
        std::string error;
    };
    // The first version field counts, so 9.9.9 in the second row is ignored. For a text that
    // parses as a version, leading v characters are dropped and build metadata takes part, which
    // keeps 1.2.3+a apart from 1.2.3+b. `vnightly` is no version and is compared as it stands, v
    // included. In the last three rows no field begins exactly with `version:`, so they end in the
    // missing-version text and not in the mismatch text.
    const std::vector<Case> cases = {
        {"timestamp:1700000000\tversion:v1.2.3", "1.2.3", true, ""},
        {"version:1.2.3\tversion:9.9.9", "1.2.3", true, ""},
        {"version:vv1.2.3+b", "1.2.3+b", true, ""},
        {"version:1.2.3", "1.2.4", false, signed_for("1.2.3", "1.2.4")},
        {"version:1.2.3+a", "1.2.3+b", false, signed_for("1.2.3+a", "1.2.3+b")},
        {"version:1.2.3-rc.1", "1.2.3", false, signed_for("1.2.3-rc.1", "1.2.3")},
        {"version:nightly", "nightly", true, ""},
        {"version:vnightly", "nightly", false, signed_for("vnightly", "nightly")},
        {"version:", "1.2.3", false, signed_for("", "1.2.3")},
        {"timestamp:1\tfile:a.tar.gz\thashed", "1.2.3", false, no_version},
        {"version 1.2.3", "1.2.3", false, no_version},
        {" version:1.2.3", "1.2.3", false, no_version},
    };
    for (const auto& c : cases) {
        auto r = check_signed_version(c.comment, c.announced, true);
        EXPECT_EQ(bool(r), c.ok) << c.comment;
        // error() may be read only from a failed result, so rows that pass skip the comparison.
        if (!r) { EXPECT_EQ(r.error(), c.error) << c.comment; }
    }
    // Not required: a missing field passes, a wrong one still does not.
    EXPECT_TRUE(check_signed_version("timestamp:1", "1.2.3", false));
    EXPECT_FALSE(check_signed_version("version:1.2.4", "1.2.3", false));
}

// Signatures made by the minisign command, checked by our verifier.
class MinisignFiles : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each test signs with its own Signer
    // and cannot disturb another one.
    cvtest::Signer signer;
    // The zero byte and 0xff make this binary data: code that treated it as a C string or as UTF-8
    // would see something other than what was signed.
    std::vector<std::uint8_t> data = {'a', 'r', 'c', 'h', 'i', 'v', 'e', '\0', 0xff};
};

TEST_F(MinisignFiles, AcceptsBothAlgorithmsWithAndWithoutVersion) {
    // Both signature forms must give the same results, and the trace names the form in which a
    // check failed.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto with_version = signer.sign(data, legacy, "timestamp:1700000000\tversion:v1.2.3");
        EXPECT_TRUE(verify_update(signer.pubkey_b64(), with_version, data, "1.2.3", true));
        auto plain = signer.sign(data, legacy, "");
        // The same signature is checked twice. It fails while a signed version is required and
        // passes once it is not, which shows that the refusal comes from the version rule and not
        // from the signature.
        auto r = verify_update(signer.pubkey_b64(), plain, data, "1.2.3", true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), no_version);
        EXPECT_TRUE(verify_update(signer.pubkey_b64(), plain, data, "1.2.3", false));
    }
}

TEST_F(MinisignFiles, RefusesTamperedDataKeysAndComments) {
    auto sig_b64 = signer.sign(data, false, "version:1.2.3");
    auto legacy_b64 = signer.sign(data, true, "version:1.2.3");
    const std::string pk = signer.pubkey_b64();

    auto changed = data;
    // Flips the lowest bit of the `h`, turning `archive` into `arciive` while the length stays the
    // same.
    changed[3] ^= 1;
    EXPECT_EQ(verify_update(pk, sig_b64, changed, "1.2.3", true).error(), "The signature verification failed");
    EXPECT_EQ(verify_update(pk, legacy_b64, changed, "1.2.3", true).error(), "The signature verification failed");
    auto longer = data;
    longer.push_back(0);
    EXPECT_EQ(verify_update(pk, sig_b64, longer, "1.2.3", true).error(), "The signature verification failed");

    // A second key pair has another key id, and that mismatch has its own text, distinct from a
    // failed signature.
    cvtest::Signer other;
    EXPECT_EQ(verify_update(other.pubkey_b64(), sig_b64, data, "1.2.3", true).error(),
              "The signature was created with a different key than the one provided");

    // The trusted comment is covered by the global signature.
    auto decoded = base64_decode(sig_b64);
    std::string file(decoded->begin(), decoded->end());
    auto pos = file.find("version:1.2.3");
    ASSERT_NE(pos, std::string::npos);
    std::string forged = file;
    // The 13 characters of `version:1.2.3` are replaced by as many. The announced version below is
    // 9.9.9 as well, so the version comparison would agree and the signature check has to refuse
    // the file.
    forged.replace(pos, 13, "version:9.9.9");
    EXPECT_EQ(verify_update(pk, base64(forged), data, "9.9.9", true).error(), "The signature verification failed");

    // Another key with the same key id (a copied id line) still fails.
    auto other_sig = base64_decode(other.sign(data, false, "version:1.2.3"));
    std::string other_file(other_sig->begin(), other_sig->end());
    auto parsed_other = Signature::parse(other_file);
    auto parsed_mine = Signature::parse(file);
    ASSERT_TRUE(parsed_other && parsed_mine);
    // With the id copied, the key id comparison passes and the check goes on to the signature
    // bytes, which the other key made.
    parsed_other->key_id = parsed_mine->key_id;
    auto key = PublicKey::parse(cvtest::read_file(signer.dir / "key.pub"));
    ASSERT_TRUE(key);
    // Calls verify directly because the altered signature exists as a parsed object and not as
    // file text.
    EXPECT_EQ(verify(*key, *parsed_other, data).error(), "The signature verification failed");

    // A signature for another version.
    EXPECT_EQ(verify_update(pk, sig_b64, data, "1.2.4", true).error(), signed_for("1.2.3", "1.2.4"));
}

TEST_F(MinisignFiles, RefusesMalformedFiles) {
    // The Signer returns the whole signature file in base64, so this outer layer comes off before
    // single lines can be changed.
    auto sig_file_bytes = *base64_decode(signer.sign(data, false, "version:1.2.3"));
    std::string sig_file(sig_file_bytes.begin(), sig_file_bytes.end());
    const std::string pk_file = cvtest::read_file(signer.dir / "key.pub");
    const std::string pk = base64(pk_file);
    // Keeps pieces that end in a line feed and drops a last piece without one, so a closing line
    // feed adds no empty line.
    auto lines = [](const std::string& f) {
        std::vector<std::string> out;
        std::size_t s = 0, nl;
        while ((nl = f.find('\n', s)) != std::string::npos) out.push_back(f.substr(s, nl - s)), s = nl + 1;
        return out;
    };
    auto sl = lines(sig_file);
    // Guards the indexes 0 to 3 of sl used below.
    ASSERT_EQ(sl.size(), 4u);
    // Reverses lines(): each line gets its line feed back, the last one included.
    auto join = [](const std::vector<std::string>& ls) {
        std::string f;
        for (const auto& l : ls) f += l + "\n";
        return f;
    };
    // Swaps the first two bytes of the decoded second line, the algorithm mark, and packs the file
    // again. The array parameter is really a pointer, so the caller must pass at least two
    // characters.
    auto with_alg = [&](const char alg[2]) {
        auto bin = *base64_decode(sl[1]);
        bin[0] = static_cast<std::uint8_t>(alg[0]);
        bin[1] = static_cast<std::uint8_t>(alg[1]);
        auto copy = sl;
        copy[1] = base64(std::string(bin.begin(), bin.end()));
        return base64(join(copy));
    };

    struct Case {
        std::string pubkey, signature, error;
    };
    // Each row pairs one good argument with one bad one, so the error has a single cause. Cutting
    // four base64 characters from the second line leaves valid base64 that is three bytes too
    // short. The bytes 0xff 0xfe are not UTF-8: as a signature they get a text that quotes the
    // input, as a key the general encoding error.
    const std::vector<Case> cases = {
        {pk, base64(sl[0] + "\n" + sl[1] + "\n" + sl[2] + "\n"), "Invalid encoding in minisign data"},
        {pk, base64(join({sl[0], sl[1], "comment: x", sl[3]})), "Invalid encoding in minisign data"},
        {pk, base64(join({sl[0], sl[1].substr(4), sl[2], sl[3]})), "Invalid encoding in minisign data"},
        {pk, base64(join({"comment", sl[1], sl[2], sl[3]})), "Invalid encoding in minisign data"},
        {pk, with_alg("Xx"), "Unexpected signature algorithm"},
        {base64(pk_file.substr(0, pk_file.find('\n') + 1)), base64(sig_file), "Invalid encoding in minisign data"},
        {pk, "not base64!", "Invalid symbol 32, offset 3."},
        {"AAAAA", base64(sig_file), "Invalid input length: 5"},
        {pk, base64("\xff\xfe"),
         "The update signature `" + base64("\xff\xfe") +
             "` is not decodable: it must be the contents of the signature file, given as a string."},
        {base64("\xff\xfe"), base64(sig_file), "Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        auto r = verify_update(c.pubkey, c.signature, data, "1.2.3", true);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }

    // A key of another algorithm.
    auto key_line = *base64_decode(lines(pk_file)[1]);
    // Changes the second algorithm byte and keeps the length, so the key still has the right size
    // and is refused for its algorithm.
    key_line[1] = 'X';
    auto bad_key = base64(lines(pk_file)[0] + "\n" + base64(std::string(key_line.begin(), key_line.end())) + "\n");
    EXPECT_EQ(verify_update(bad_key, base64(sig_file), data, "1.2.3", true).error(),
              "This signature algorithm is not supported by this implementation");
    // Windows line ends are read as well.
    std::string crlf;
    // The carriage return must be taken off before the trusted comment is used. Left in place, it
    // would change the text under the global signature and turn the version into `1.2.3` plus a
    // stray character.
    for (const auto& l : sl) crlf += l + "\r\n";
    EXPECT_TRUE(verify_update(pk, base64(crlf), data, "1.2.3", true));
}

}  // namespace
