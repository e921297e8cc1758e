// The child caches against a plain model of the rules: one child per
// distinct name or position found, lookups in any order, names held in the
// caller's reused buffers, long names, duplicates, and remove-then-lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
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
    // The first walk decides how the cache is kept: backwards, forwards
    // through the block and its chunks, or forwards with a jump that ends
    // the run of positions in order.
    auto order = [](int walk, int k) {
        switch (walk) {
            case 0: return 299 - k;
            case 1: return k;
            case 2: return k < 100 ? k : k < 200 ? k + 100 : k - 100;
            default: return (k * 37) % 300;
        }
    };
    for (int first_walk = 0; first_walk < 3; ++first_walk) {
        Document doc;
        Value root;
        ASSERT_TRUE(doc.parse(text.c_str(), text.size(), root, 0));
        std::vector<Value*> first(300, nullptr);
        for (int walk : {first_walk, 1, 0, 3}) {
            for (int k = 0; k < 300; ++k) {
                int i = order(walk, k);
                Value& v = root[i];
                EXPECT_EQ(v["i"].asInt(-1), i) << first_walk;
                if (!first[i]) first[i] = &v;
                EXPECT_EQ(&v, first[i]) << first_walk << " " << i;
            }
        }
        EXPECT_EQ(root.idx_sons->size(), 300UL);
        EXPECT_EQ(&root[300], &PPJson::_nil_);
        EXPECT_EQ(&root[-1], &PPJson::_nil_);
    }
}

// Names the document spells with escapes, a name with a NUL inside, a name
// that starts like the next one, and a repeated name met again after other
// members: lookups in document order and backwards find the right member
// and one child per name.
TEST(PPJsonCache, EscapedRepeatedAndPrefixNames) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, int>> lookups;  // name, value (-1: none)
    };
    const std::vector<Case> cases = {
        {R"({"a\u0000b":1,"a":2})", {{"a", 2}, {"a", 2}}},
        {R"({"x":0,"a":1,"b":2,"a":3})", {{"x", 0}, {"a", 1}, {"b", 2}, {"a", 1}, {"b", 2}}},
        {R"({"q\"t":1,"tab\tx":2,"\u00e9":3,"plain":4})",
         {{"q\"t", 1}, {"tab\tx", 2}, {"\xc3\xa9", 3}, {"plain", 4}, {"\xc3\xa9", 3}, {"q\"t", 1}}},
        {R"({"ab":1,"abc":2,"abcd":3})", {{"abcd", 3}, {"abc", 2}, {"ab", 1}, {"abc", 2}, {"a", -1}}},
    };
    for (const Case& c : cases) {
        Document doc;
        Value root;
        ASSERT_TRUE(doc.parse(c.text, strlen(c.text), root, 0)) << c.text;
        std::map<std::string, Value*> seen;
        for (int round = 0; round < 2; ++round) {
            for (const auto& [name, want] : c.lookups) {
                Value& v = root[name];
                EXPECT_EQ(v.asInt(-1), want) << c.text << " " << name;
                if (want < 0) {
                    EXPECT_EQ(&v, &PPJson::_nil_) << c.text << " " << name;
                    continue;
                }
                auto [it, fresh] = seen.emplace(name, &v);
                if (!fresh) {
                    EXPECT_EQ(it->second, &v) << c.text << " " << name;
                }
            }
        }
        EXPECT_EQ(root.key_sons->size(), seen.size()) << c.text;
    }
}

}  // namespace

namespace {

// Lookups that jump ahead and come back, where a later member repeats an
// earlier name: each finds what yyjson finds, the first member of the name.
TEST(PPJsonCache, ReadOnlyNamesAfterAJumpAhead) {
    struct Case {
        const char* text;
        std::vector<const char*> lookups;
    };
    const std::vector<Case> cases = {
        {R"({"a":0,"b":1,"a":2,"c":3})", {"c", "b", "a", "c", "a"}},
        {R"({"a":0,"b":1,"c":2,"b":3,"d":4})", {"d", "a", "c", "b", "d", "a", "b"}},
        {R"({"x":0,"y":1,"x":2,"y":3})", {"y", "x", "y", "x", "y"}},
    };
    for (const Case& c : cases) {
        Document doc;
        Value root;
        ASSERT_TRUE(doc.parse(c.text, strlen(c.text), root, 0)) << c.text;
        for (const char* k : c.lookups)
            EXPECT_EQ(root[k].val, yyjson_obj_get(yyjson_doc_get_root(doc.doc), k)) << c.text << " " << k;
    }
}

// Random walks against yyjson's own answers: every name lookup gives the
// first member of that name, every position its element, one child each.
TEST(PPJsonCache, ReadOnlyLookupsAgreeWithYyjsonInAnyOrder) {
    const char* names[] = {"a", "b", "a", "c", "b", "d", "e\\u0000f", "e", "", "c"};
    std::string text = "{";
    for (int i = 0; i < 10; ++i)
        text += std::string(i ? "," : "") + "\"" + names[i] + "\":" + std::to_string(i);
    text += ",\"list\":[[0],{\"x\":1},2,[3,[3]],{},5,[6],7]}";
    Document doc;
    Value root;
    ASSERT_TRUE(doc.parse(text.c_str(), text.size(), root, 0));
    yyjson_val* raw = yyjson_doc_get_root(doc.doc);
    const char* asked[] = {"a", "b", "c", "d", "e", "", "list", "zz", "ab"};
    unsigned seed = 7;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    std::map<std::string, Value*> by_name;
    std::map<unsigned, Value*> by_pos;
    for (int step = 0; step < 2000; ++step) {
        // Runs in document order now and then, as readers mostly do.
        const char* k = asked[step % 3 == 0 ? (step / 3) % 9 : next(9)];
        Value& v = root[k];
        yyjson_val* want = yyjson_obj_get(raw, k);
        ASSERT_EQ(v.val, want) << k;
        if (want) {
            auto [it, fresh] = by_name.emplace(k, &v);
            EXPECT_EQ(it->second, &v) << k;
        }
        unsigned i = next(9);
        Value& e = root["list"][i];
        ASSERT_EQ(e.val, yyjson_arr_get(yyjson_obj_get(raw, "list"), i)) << i;
        if (e.val) {
            auto [it, fresh] = by_pos.emplace(i, &e);
            EXPECT_EQ(it->second, &e) << i;
        }
    }
    EXPECT_EQ(root.key_sons->size(), by_name.size());
    EXPECT_EQ(root["list"].idx_sons->size(), by_pos.size());
}

// The mutable walk cursor against a plain model of the array: lookups at
// random positions between removals, appends, replacements through a child
// and clears.
TEST(PPJsonCache, MutableWalkFollowsEveryChange) {
    MutDocument d;
    MutValue root(d);
    MutValue& arr = root["arr"];
    std::vector<int> model;
    int made = 0;
    unsigned seed = 11;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int i = 0; i < 20; ++i) {
        arr.append(made);
        model.push_back(made++);
    }
    for (int step = 0; step < 3000; ++step) {
        unsigned n = static_cast<unsigned>(model.size());
        switch (next(8)) {
            case 0:
            case 1:
                if (n) {
                    unsigned i = next(n);
                    arr.remove(static_cast<unsigned long>(i));
                    model.erase(model.begin() + i);
                }
                break;
            case 2:
                arr.append(made);
                model.push_back(made++);
                break;
            case 3:
                if (n) {
                    unsigned i = next(n);
                    arr[i] = made;
                    model[i] = made++;
                }
                break;
            case 4:
                if (next(40) == 0) {
                    arr.clear();
                    model.clear();
                }
                break;
            default:
                if (n) {
                    unsigned i = next(n);
                    EXPECT_EQ(arr[i].asInt(-1), model[i]) << step << " " << i;
                    EXPECT_EQ(arr[i].index, i);
                }
        }
        ASSERT_EQ(arr.size(), model.size()) << step;
    }
    std::string want = "{\"arr\":[";
    for (size_t i = 0; i < model.size(); ++i) want += (i ? "," : "") + std::to_string(model[i]);
    char* out = d.write(root);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), want + "]}");
    free(out);
}

}  // namespace
