/*
 * Draws twenty identifiers from util::mkguidstr and checks that they have the form of random UUIDs
 * and do not repeat.
 */
#include "util/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// 8-4-4-4-12 lower-case hex digits, version 4, RFC 4122 variant.
bool is_random_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // strchr also matches the terminator of its search text, so a zero byte inside the string
        // has to be excluded separately.
        if (dash ? s[i] != '-' : !strchr("0123456789abcdef", s[i]) || s[i] == '\0') return false;
    }
    return s[14] == '4' && strchr("89ab", s[19]);
}

TEST(MkGuidStr, KernelUuidWithoutLineFeed) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char buf[40];
        memset(buf, '#', sizeof buf);
        util::mkguidstr(buf);
        std::string s = buf;
        EXPECT_TRUE(is_random_uuid(s)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
