/*
 * Checks how a download URL is split, signed for the CDN and signed with a scrambled key. Tables
 * drive parse_url and to_cdn_url, and single tests cover the key handling of get_dlurl. A signed
 * URL holds the current time, so no expected text can be fixed in advance: split_signed takes the
 * result apart, and the test hashes key, path and the time found in the URL with the md5sum tool.
 * scramble builds the keys that get_dlurl has to undo before signing.
 */
#include "service/dlurl.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "sandbox/kit.h"
#include "settings.h"
#include "util/base64.h"

namespace {

// One URL and the three parts expected from it. The query is held without its "?", so
// "/dir/file.deb?x=1" gives path "/dir/file.deb" and query "x=1"; a missing query and an empty one
// both read as "".
struct ParseCase {
    const char* url;
    bool ok;
    const char* base;
    const char* path;
    const char* query;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ParseCase. Without it a failing case would be shown as raw bytes instead of its URL.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class ParseUrl : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrl, Splits) {
    const auto& c = GetParam();
    // The outputs start with text that no case expects, so a case expecting "" also proves that
    // parse_url cleared what the caller passed in, even when it returns false.
    std::string base = "old", path = "old", query = "old";
    EXPECT_EQ(parse_url(c.url, base, path, query), c.ok);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrl,
    ::testing::Values(ParseCase{"https://cdn.example/dir/file.deb?x=1", true, "https://cdn.example",
                                "/dir/file.deb", "x=1"},
                      ParseCase{"https://cdn.example/dir/file.deb", true, "https://cdn.example",
                                "/dir/file.deb", ""},
                      // No path: the whole URL is the base.
                      ParseCase{"http://cdn.example:8080", true, "http://cdn.example:8080", "/", ""},
                      ParseCase{"https://cdn.example?x=1", true, "https://cdn.example?x=1", "/", ""},
                      // Nothing is decoded or normalised.
                      ParseCase{"https://u:p@cdn.example:81/a%20b/c.deb?x=1?y=2#frag", true,
                                "https://u:p@cdn.example:81", "/a%20b/c.deb", "x=1?y=2#frag"},
                      ParseCase{"https://cdn.example/a#frag?x", true, "https://cdn.example", "/a#frag", "x"},
                      ParseCase{"https://cdn.example/?", true, "https://cdn.example", "/", ""},
                      ParseCase{"//cdn.example/p", true, "//cdn.example", "/p", ""},
                      ParseCase{"https:///p", true, "https://", "/p", ""},
                      // No "//": false, all outputs emptied.
                      ParseCase{"cdn.example/dir/file.deb", false, "", "", ""},
                      ParseCase{"https:/cdn.example/x", false, "", "", ""},
                      ParseCase{"", false, "", "", ""}));

// Hashes with the system's md5sum, so the expected sign does not depend on the program's own MD5
// code. The tool prints the digest first and then the file name; the first 32 characters are the
// digest.
std::string md5_hex_by_tool(const std::string& text) {
    kit::TempDir dir;
    kit::spit(dir / "s", text);
    auto r = kit::sh("md5sum " + kit::shell_quote(dir / "s"));
    return r.out.substr(0, 32);
}

struct Signed {
    std::string prefix;  // base + path
    std::string sign;
    long long t = -1;
    std::string rest;  // "&" + query, or empty
};

// Splits a signed URL "<prefix>?sign=<32 hex>&t=<digits>[&rest]".
bool split_signed(const std::string& url, Signed& s) {
    size_t q = url.find("?sign=");
    if (q == std::string::npos) return false;
    s.prefix = url.substr(0, q);
    s.sign = url.substr(q + 6, 32);
    // A URL that ends early gives a shorter sign and is turned away here. This also guarantees
    // that the position after the sign lies within the URL, which the compare below needs in order
    // not to throw.
    if (s.sign.size() != 32 || s.sign.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    size_t t = q + 6 + 32;
    if (url.compare(t, 3, "&t=") != 0) return false;
    size_t digits_end = url.find_first_not_of("0123456789", t + 3);
    // The first character after "&t=" is already not a digit, so there is no time to read.
    if (digits_end == t + 3) return false;
    // When the digits run to the end, digits_end is npos and the count becomes huge; substr cuts
    // it to what is left.
    s.t = std::stoll(url.substr(t + 3, digits_end - (t + 3)));
    s.rest = digits_end == std::string::npos ? "" : url.substr(digits_end);
    return s.rest.empty() || s.rest[0] == '&';
}

struct CdnCase {
    const char* url;
    const char* prefix;
    const char* path;  // the path in the signed text
    const char* rest;
};

void PrintTo(const CdnCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class ToCdnUrl : public ::testing::TestWithParam<CdnCase> {};

TEST_P(ToCdnUrl, SignsKeyPathAndTime) {
    const auto& c = GetParam();
    const std::string key = "k3y-Secret/+";
    // The clock is read on both sides of the call because the second may change during it; the
    // signed time has to lie between the two readings.
    long long before = time(nullptr);
    std::string out = to_cdn_url(c.url, key.c_str());
    long long after = time(nullptr);
    Signed s;
    ASSERT_TRUE(split_signed(out, s)) << out;
    EXPECT_EQ(s.prefix, c.prefix);
    EXPECT_EQ(s.rest, c.rest);
    EXPECT_GE(s.t, before);
    EXPECT_LE(s.t, after);
    EXPECT_EQ(s.sign, md5_hex_by_tool(key + c.path + std::to_string(s.t)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToCdnUrl,
    ::testing::Values(
        CdnCase{"https://cdn.example/pool/v/vark_2.4_arm64.deb",
                "https://cdn.example/pool/v/vark_2.4_arm64.deb", "/pool/v/vark_2.4_arm64.deb", ""},
        // The plain query moves behind the new parameters and is not signed.
        CdnCase{"https://cdn.example/dir/file.deb?x=1", "https://cdn.example/dir/file.deb", "/dir/file.deb",
                "&x=1"},
        // No path: "/" is added and signed.
        CdnCase{"https://cdn.example", "https://cdn.example/", "/", ""},
        CdnCase{"http://127.0.0.1:8080/a%20b?x=1&y=2", "http://127.0.0.1:8080/a%20b", "/a%20b", "&x=1&y=2"}));

TEST(ToCdnUrlEdge, UnsplittableUrlGivesEmptyText) {
    EXPECT_EQ(to_cdn_url("cdn.example/file.deb", "key"), "");
    EXPECT_EQ(to_cdn_url("", "key"), "");
}

TEST(ToCdnUrlEdge, NewSecondNewSign) {
    const char* url = "https://cdn.example/file.deb";
    std::string first = to_cdn_url(url, "key");
    // The time in the URL counts whole seconds. This reading is taken after the first signing, so
    // once the clock has left it, the second URL must carry a later time.
    time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(20000);
    std::string second = to_cdn_url(url, "key");
    Signed a, b;
    ASSERT_TRUE(split_signed(first, a));
    ASSERT_TRUE(split_signed(second, b));
    EXPECT_NE(a.t, b.t);
    EXPECT_NE(a.sign, b.sign);
}

// The dlkey as the update service sends it: key bytes scrambled with the
// unscrambling byte, then Base64.
std::string scramble(const std::string& key) {
    std::string b = key;
    // XOR with the same byte undoes itself, so one constant serves both directions.
    for (auto& c : b) c = static_cast<char>(static_cast<unsigned char>(c) ^ settings::kDlkeyXor);
    return encode_base64(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

// Null, empty and 256 characters, one more than the longest accepted key, give the URL back
// unsigned, with its query still in place.
TEST(GetDlurl, UnusableKeyLeavesUrlUnchanged) {
    const char* url = "https://cdn.example/file.deb?x=1";
    EXPECT_EQ(get_dlurl(url, nullptr), url);
    EXPECT_EQ(get_dlurl(url, ""), url);
    EXPECT_EQ(get_dlurl(url, std::string(256, 'A').c_str()), url);
}

TEST(GetDlurl, SignsWithUnscrambledKey) {
    const std::string key = "download-key-0123";
    const char* url = "https://cdn.example/pool/file.deb?x=1";
    Signed s;
    ASSERT_TRUE(split_signed(get_dlurl(url, scramble(key).c_str()), s));
    EXPECT_EQ(s.prefix, "https://cdn.example/pool/file.deb");
    EXPECT_EQ(s.rest, "&x=1");
    EXPECT_EQ(s.sign, md5_hex_by_tool(key + "/pool/file.deb" + std::to_string(s.t)));
}

TEST(GetDlurl, LongestAcceptedKey) {
    // 255 Base64 characters: 252 in full groups and 3 ignored, 189 key bytes.
    std::string key(189, 'k');
    // 189 is a multiple of 3, so the encoded key has no "=" padding and the three extra characters
    // directly follow its last full group.
    std::string dlkey = scramble(key) + "QUJ";
    ASSERT_EQ(dlkey.size(), 255u);
    Signed s;
    ASSERT_TRUE(split_signed(get_dlurl("https://cdn.example/f", dlkey.c_str()), s));
    EXPECT_EQ(s.sign, md5_hex_by_tool(key + "/f" + std::to_string(s.t)));
}

TEST(GetDlurl, KeyEndsAtFirstZeroByte) {
    Signed s;
    ASSERT_TRUE(
        split_signed(get_dlurl("https://cdn.example/f", scramble(std::string("abc\0def", 7)).c_str()), s));
    EXPECT_EQ(s.sign, md5_hex_by_tool("abc/f" + std::to_string(s.t)));
}

TEST(GetDlurl, MalformedInputs) {
    // A URL without "//" and a key: nothing to download from.
    EXPECT_EQ(get_dlurl("cdn.example/f", scramble("key").c_str()), "");
    // A key that is not Base64 still signs (wrongly); the network refuses it.
    Signed s;
    ASSERT_TRUE(split_signed(get_dlurl("https://cdn.example/f", "%%not base64%%"), s));
    EXPECT_EQ(s.prefix, "https://cdn.example/f");
}

}  // namespace
