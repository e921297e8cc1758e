#include "util/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>

namespace {

TEST(MkGuidStr, KernelUuidWithoutLineFeed) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char buf[40];
        memset(buf, '#', sizeof buf);
        util::mkguidstr(buf);
        std::string s = buf;
        EXPECT_TRUE(std::regex_match(s, uuid)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
