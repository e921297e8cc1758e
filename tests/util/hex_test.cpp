/*
 * Checks the two hex converters against fixed tables and then against each other. Output buffers
 * are mostly filled with '#' beforehand, so a byte written past the expected end shows up as a
 * missing '#'. The final test feeds bin2str's text back through str2bin and expects the original
 * bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/util.h"

namespace {

TEST(Bin2Str, BothCasesHighNibbleFirstNoTerminator) {
    const unsigned char data[] = {0xAB, 0x01};
    char out[8];
    memset(out, '#', sizeof out);
    util::bin2str(data, 2, out, true);
    // Two bytes give four digits; the fifth character must still be '#', which proves that no
    // terminator was written.
    EXPECT_EQ(std::string(out, 5), "ab01#");
    util::bin2str(data, 2, out, false);
    EXPECT_EQ(std::string(out, 5), "AB01#");
}

TEST(Bin2Str, EveryByteValue) {
    unsigned char data[256];
    for (int i = 0; i < 256; ++i) data[i] = static_cast<unsigned char>(i);
    // Exactly two digits per byte, with no room for a terminator.
    char out[512];
    util::bin2str(data, 256, out, true);
    for (int i = 0; i < 256; ++i) {
        char want[3];
        snprintf(want, sizeof want, "%02x", i);
        ASSERT_EQ(std::string(out + 2 * i, 2), want) << i;
    }
}

TEST(Bin2Str, ZeroOrNegativeLengthWritesNothing) {
    const unsigned char data[] = {0xFF};
    char out[4] = {'#', '#', '#', '#'};
    util::bin2str(data, 0, out, true);
    util::bin2str(data, -3, out, true);
    EXPECT_EQ(std::string(out, 4), "####");
}

struct Str2BinCase {
    const char* hex;
    int len;
    std::string bytes;  // expected output, followed by untouched '#' bytes
};

// googletest finds this by argument type and uses it to describe a failing case in readable form.
void PrintTo(const Str2BinCase& c, std::ostream* os) { *os << '"' << c.hex << "\" len " << c.len; }

class Str2Bin : public ::testing::TestWithParam<Str2BinCase> {};

TEST_P(Str2Bin, Decodes) {
    const auto& c = GetParam();
    unsigned char out[16];
    memset(out, '#', sizeof out);
    util::str2bin(c.hex, c.len, out);
    // The compared length includes the '#' guard: "abc" must give AB C0 and leave the third byte
    // alone.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytes.size()), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, Str2Bin,
                         ::testing::Values(
                             // Odd length: the last low nibble is the terminator, giving 0.
                             Str2BinCase{"abc", 3, std::string("\xAB\xC0#", 3)},
                             // Non-hex characters count as 0.
                             Str2BinCase{"0g", 2, std::string("\x00#", 2)},
                             Str2BinCase{"zz7Z", 4, std::string("\x00\x70#", 3)},
                             // Either case, also mixed.
                             Str2BinCase{"DEADbeef", -1, std::string("\xDE\xAD\xBE\xEF#", 5)},
                             Str2BinCase{"dEaDBeEf", 8, std::string("\xDE\xAD\xBE\xEF#", 5)},
                             // Only len characters are used; the pair after them is left alone.
                             Str2BinCase{"0102ff", 4, std::string("\x01\x02#", 3)},
                             // Nothing for an empty text or a zero length.
                             Str2BinCase{"", -1, "#"}, Str2BinCase{"12", 0, "#"}));

TEST(Str2BinRoundTrip, UpperAndLowerDigestGiveSameBytes) {
    unsigned char data[32];
    // The factor 37 is odd, so the 32 values differ, and the cast wraps them: i = 7 gives 270,
    // stored as 14.
    for (int i = 0; i < 32; ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    char lower[64], upper[64];
    util::bin2str(data, 32, lower, true);
    util::bin2str(data, 32, upper, false);
    unsigned char a[32], b[32];
    // The length is passed explicitly because the digit buffers have no terminator.
    util::str2bin(lower, 64, a);
    util::str2bin(upper, 64, b);
    EXPECT_EQ(memcmp(a, data, 32), 0);
    EXPECT_EQ(memcmp(b, data, 32), 0);
}

}  // namespace
