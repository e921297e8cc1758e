// The child caches against a plain model of the rules: one child per
// distinct name or position found, lookups in any order, names held in the
// caller's reused buffers, long names, duplicates, and remove-then-lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ppjson/ppjson.h"

using PPJson::Document;
using PPJson::MutDocument;
using PPJson::MutValue;
using PPJson::Value;

namespace {

std::string long_name(int i, size_t len) {
    std::string s = "member-" + std::to_string(i) + "-";
    while (s.size() < len) s += static_cast<char>('a' + (s.size() % 26));
    return s;
}

// An object whose names are short, at the inline limits and past them.
std::vector<std::string> names() {
    std::vector<std::string> n;
    for (size_t len : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100})
        n.push_back(long_name(int(n.size()), len));
    for (int i = 0; i < 20; ++i) n.push_back("k" + std::to_string(i));  // past the small-cache size
    return n;
}

std::string object_text(const std::vector<std::string>& n) {
    std::string j = "{";
    for (size_t i = 0; i < n.size(); ++i) j += (i ? ",\"" : "\"") + n[i] + "\":" + std::to_string(i);
    return j + ",\"dup\":1,\"dup\":2}";
}

TEST(PPJsonCache, AnyOrderReusedBuffersAndLongNames) {
    auto n = names();
    std::string text = object_text(n);
    Document doc;
    Value root;
    ASSERT_TRUE(doc.parse(text.c_str(), text.size(), root, 0));
    // Reverse, forward, then a stride: every order finds the same child.
    std::vector<Value*> first(n.size(), nullptr);
    char buf[256];
    for (int pass = 0; pass < 3; ++pass) {
        for (size_t k = 0; k < n.size(); ++k) {
            size_t i = pass == 0 ? n.size() - 1 - k : pass == 1 ? k : (k * 7) % n.size();
            // The same buffer holds every name in turn.
            snprintf(buf, sizeof buf, "%s", n[i].c_str());
            Value& v = root[static_cast<const char*>(buf)];
            ASSERT_TRUE(v) << n[i];
            EXPECT_EQ(v.asInt(-1), static_cast<int>(i)) << n[i];
            if (!first[i]) first[i] = &v;
            EXPECT_EQ(&v, first[i]) << "one child per name: " << n[i];
        }
        snprintf(buf, sizeof buf, "%s", "absent");
        EXPECT_EQ(&root[static_cast<const char*>(buf)], &PPJson::_nil_);
        snprintf(buf, sizeof buf, "%s", n[0].c_str());
        buf[strlen(buf) - 1] ^= 1;  // a near miss of a cached name
        EXPECT_EQ(&root[static_cast<const char*>(buf)], &PPJson::_nil_);
    }
    // The first member of a repeated name, found early or late.
    EXPECT_EQ(root["dup"].asInt(-1), 1);
    Value root2;
    ASSERT_TRUE(doc.parse(text.c_str(), text.size(), root2, 0));
    EXPECT_EQ(root2["dup"].asInt(-1), 1);
    EXPECT_EQ(root2[n.back().c_str()].asInt(-1), static_cast<int>(n.size() - 1));
    EXPECT_EQ(root2["dup"].asInt(-1), 1);
}

TEST(PPJsonCache, MutableRemoveThenLookUpAgainInALoop) {
    auto n = names();
    MutDocument doc;
    MutValue root(doc);
    for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < n.size(); ++i) root[n[i].c_str()] = static_cast<int>(i + round);
        for (size_t i = 0; i < n.size(); i += 2) root.remove(n[i].c_str());
        for (size_t i = 0; i < n.size(); ++i) {
            MutValue& v = root[n[i].c_str()];
            if (i % 2 == 0) {
                EXPECT_FALSE(v) << "removed " << n[i];
            } else {
                EXPECT_EQ(v.asInt(-1), static_cast<int>(i + round)) << n[i];
                EXPECT_STREQ(v.key, n[i].c_str());
            }
        }
    }
    char* out = doc.write(root);
    ASSERT_NE(out, nullptr);
    std::string s(out);
    free(s.empty() ? nullptr : out);
    for (size_t i = 1; i < n.size(); i += 2) EXPECT_NE(s.find("\"" + n[i] + "\""), std::string::npos) << n[i];
}

TEST(PPJsonCache, PositionsInAnyOrder) {
    std::string text = "[";
    for (int i = 0; i < 300; ++i) text += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
    text += "]";
    Document doc;
    Value root;
    ASSERT_TRUE(doc.parse(text.c_str(), text.size(), root, 0));
    std::vector<Value*> first(300, nullptr);
    for (int pass = 0; pass < 3; ++pass) {
        for (int k = 0; k < 300; ++k) {
            int i = pass == 0 ? 299 - k : pass == 1 ? k : (k * 37) % 300;
            Value& v = root[i];
            EXPECT_EQ(v["i"].asInt(-1), i);
            if (!first[i]) first[i] = &v;
            EXPECT_EQ(&v, first[i]);
        }
    }
    EXPECT_EQ(&root[300], &PPJson::_nil_);
    EXPECT_EQ(&root[-1], &PPJson::_nil_);
}

}  // namespace
