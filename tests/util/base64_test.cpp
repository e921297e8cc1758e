#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sandbox/kit.h"

namespace {

std::string decode(const std::string& in, int len = -1) {
    if (len < 0) len = static_cast<int>(in.size());
    unsigned char out[4096];
    memset(out, '#', sizeof out);
    int n = decode_base64(in.c_str(), len, out);
    return std::string(reinterpret_cast<char*>(out), n);
}

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, enc] : vectors) {
        EXPECT_EQ(decode(enc), plain) << enc;
        EXPECT_EQ(encode_base64(reinterpret_cast<const unsigned char*>(plain), strlen(plain)), enc) << plain;
    }
}

TEST(Base64, MatchesBase64CommandOnRandomData) {
    kit::TempDir dir;
    for (size_t size : {1u, 2u, 3u, 4u, 5u, 57u, 100u, 1000u, 2999u}) {
        std::string data = kit::random_bytes(size, static_cast<unsigned>(size));
        std::string path = dir / "data";
        kit::spit(path, data);
        auto r = kit::sh("base64 -w0 " + kit::shell_quote(path));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(decode(r.out), data) << size;
        EXPECT_EQ(encode_base64(reinterpret_cast<const unsigned char*>(data.data()), data.size()), r.out)
            << size;
    }
}

TEST(Base64, PaddingDecidesTailLength) {
    EXPECT_EQ(decode("QUJD"), "ABC");  // no padding: 3 bytes
    EXPECT_EQ(decode("QUI="), "AB");   // one '=': 2 bytes
    EXPECT_EQ(decode("QQ=="), "A");    // two '=': 1 byte
}

TEST(Base64, UnpaddedRemainderIsIgnored) {
    EXPECT_EQ(decode("QUJDR"), "ABC");
    EXPECT_EQ(decode("QUJDRE"), "ABC");
    EXPECT_EQ(decode("QUJDREV"), "ABC");
}

TEST(Base64, ShortInputDecodesToNothing) {
    EXPECT_EQ(decode("Q"), "");
    EXPECT_EQ(decode(""), "");
    EXPECT_EQ(decode("QUJD", 1), "");
}

TEST(Base64, BadCharactersDecodeAs255) {
    // '-' and '_' (the URL-safe alphabet), white space: all take 255.
    EXPECT_EQ(decode("-AAA"), std::string("\xFC\x00\x00", 3));
    EXPECT_EQ(decode("AAA_"), std::string("\x00\x00\xFF", 3));
    // White space is not skipped.
    EXPECT_EQ(decode("Q UJ"), std::string("\x4F\xF5\x09", 3));
}

TEST(Base64, SecondToLastPaddingCountsAlone) {
    // "QQ=A": the '=' before the last character counts one padding
    // character, so only the first group's two bytes come out.
    EXPECT_EQ(decode("QQ=A"), std::string("A\x00", 2));
}

TEST(Base64, TailPastTheTextDecodesAsTerminator) {
    // "QUJD=": one '=' asks for three tail characters, only one is there;
    // the missing ones decode like a terminator (255) and nothing past the
    // counted characters is read.
    std::string in = "QUJD=XYZ";
    EXPECT_EQ(decode(in, 5), std::string("ABC\x0F\xFF", 5));
    std::string term = "QUJD=";  // terminated: same bytes
    EXPECT_EQ(decode(term), std::string("ABC\x0F\xFF", 5));
}

}  // namespace
