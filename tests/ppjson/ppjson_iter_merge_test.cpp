// Member iteration over both handle kinds, and merge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ppjson/ppjson.h"
#include "ppjson_test_helpers.h"

using PPJson::Document;
using PPJson::Iter;
using PPJson::MutDocument;
using PPJson::MutValue;
using PPJson::Value;

namespace {

using ppjson_test_helpers::thrown_message;
using ppjson_test_helpers::written;

// Collects the member names in walk order by stepping from begin() to end(). Taking the common
// base lets one helper serve read-only and mutable handles, and repeated names stay in the result.
std::vector<std::string> names(PPJson::IValue& v) {
    std::vector<std::string> out;
    for (Iter it = v.begin(); it != v.end(); it++) out.push_back(it.key);
    return out;
}

// The root is a handle into the document, so doc is declared first: it is built before root and
// destroyed after it. A failed parse is recorded by EXPECT_TRUE but does not stop the test.
struct Parsed {
    Document doc;
    Value root;
    explicit Parsed(const std::string& text) { EXPECT_TRUE(doc.parse(text.data(), text.size(), root, 0)); }
};

// The same JSON as a read-only and as a mutable handle, so each walk is
// checked on both kinds.
struct Both {
    // The order of these members matters: m is constructed on md, and the constructor body then
    // fills it from p.root, which must already be parsed.
    Parsed p;
    MutDocument md;
    MutValue m;
    explicit Both(const std::string& text) : p(text), m(md) { m = p.root; }
};

}  // namespace

TEST(PPJsonIter, NonObjectsAndEmptyObjectsHaveNoMembers) {
    for (const char* text : {"{}", "[1,2]", "\"s\"", "3"}) {
        SCOPED_TRACE(text);
        Both b(text);
        EXPECT_TRUE(b.p.root.begin() == b.p.root.end());
        EXPECT_TRUE(b.m.begin() == b.m.end());
    }
    // A handle that was never parsed into or assigned must still give a begin and end that compare
    // equal.
    Value none;
    EXPECT_TRUE(none.begin() == none.end());
    MutDocument d;
    MutValue mnone(d);
    EXPECT_TRUE(mnone.begin() == mnone.end());
    EXPECT_TRUE(Iter() == Iter());
    // The end positions are shared, all-zero and stable.
    EXPECT_EQ(&none.end(), &PPJson::_nil_.end());
    EXPECT_NE(static_cast<void*>(&mnone.end()), static_cast<void*>(&none.end()));
    EXPECT_EQ(none.end().key, nullptr);
}

TEST(PPJsonIter, MembersInOrderThenEnd) {
    Both b(R"({"a":1,"b":[2],"c":{"d":3}})");
    // The casts to the shared base put both kinds in one list, so the same checks run on each.
    for (PPJson::IValue* v : {static_cast<PPJson::IValue*>(&b.p.root), static_cast<PPJson::IValue*>(&b.m)}) {
        SCOPED_TRACE(v->is_mut ? "mutable" : "read-only");
        EXPECT_EQ(names(*v), (std::vector<std::string>{"a", "b", "c"}));
        Iter it = v->begin();
        EXPECT_EQ(it.is_mut, v->is_mut);
        it++;
        it++;
        EXPECT_STREQ(it.key, "c");
        EXPECT_TRUE(it != v->end());
        it++;
        EXPECT_TRUE(it == v->end());
        it++;  // stepping an end position keeps it there
        EXPECT_TRUE(it == v->end());
        EXPECT_EQ(it.key, nullptr);
        // The value of a member comes from a lookup by the yielded name.
        Iter first = v->begin();
        EXPECT_EQ((*v)[first.key].asInt(0), 1);
    }
}

// A walk does not collapse repeated names, unlike a lookup by name, and assigning the parsed value
// to the mutable handle keeps both members too.
TEST(PPJsonIter, DuplicateNamesAreYieldedTwice) {
    Both b(R"({"x":1,"x":2})");
    EXPECT_EQ(names(b.p.root), (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(names(b.m), (std::vector<std::string>{"x", "x"}));
}

TEST(PPJsonIter, IteratorsCompareByPosition) {
    Both b(R"({"a":1,"b":2})");
    for (PPJson::IValue* v : {static_cast<PPJson::IValue*>(&b.p.root), static_cast<PPJson::IValue*>(&b.m)}) {
        Iter x = v->begin(), y = v->begin();
        EXPECT_TRUE(x == y);
        x++;
        EXPECT_TRUE(x != y);
        EXPECT_FALSE(x == y);
        y++;
        EXPECT_TRUE(x == y);
    }
    // Walks over different kinds never compare equal before the end.
    EXPECT_TRUE(b.p.root.begin() != b.m.begin());
}

// A name already present keeps its place and takes the new value, and a new name goes to the end:
// y, z merged with x, y gives y, z, x.
TEST(PPJsonMerge, MemberOrderAndReplacement) {
    MutDocument d;
    MutValue dst(d);
    dst["y"] = "old";
    dst["z"] = 2;
    Parsed src(R"({"x":{"deep":true},"y":[1]})");
    dst.merge(src.root);
    EXPECT_EQ(written(d, dst), R"({"y":[1],"z":2,"x":{"deep":true}})");
    // Cached children under every merged name on both sides.
    EXPECT_EQ(dst.key_sons->size(), 3UL);
    EXPECT_EQ(src.root.key_sons->size(), 2UL);
}

// Merge works on one level only: the source's "o" takes the place of the whole old one, so "keep"
// is gone.
TEST(PPJsonMerge, NestedObjectsAreReplacedWhole) {
    MutDocument d;
    MutValue dst(d);
    dst["o"]["keep"] = 1;
    dst["o"]["both"] = 1;
    MutDocument sd;
    MutValue src(sd);
    src["o"]["both"] = 2;
    dst.merge(src);
    EXPECT_EQ(written(d, dst), R"({"o":{"both":2}})");
}

// With no members to bring in, merge must not even turn the string target into an object. The
// object inside the array source is not looked into.
TEST(PPJsonMerge, EmptyOrNonObjectSourcesChangeNothing) {
    MutDocument d;
    MutValue dst(d);
    dst = "not an object";
    Parsed empty("{}");
    dst.merge(empty.root);
    EXPECT_EQ(written(d, dst), R"("not an object")");
    Parsed arr(R"([{"a":1}])");
    dst.merge(arr.root);
    dst.merge(PPJson::_nil_);
    EXPECT_EQ(written(d, dst), R"("not an object")");
}

// The array's element is dropped, since a source with members forces the target to become an
// object.
TEST(PPJsonMerge, IntoAnArrayMakesAnObject) {
    MutDocument d;
    MutValue dst(d);
    dst.append(1);
    Parsed src(R"({"a":1,"b":"x"})");
    dst.merge(src.root);
    EXPECT_EQ(written(d, dst), R"({"a":1,"b":"x"})");
}

TEST(PPJsonMerge, IntoItselfKeepsTheContent) {
    MutDocument d;
    MutValue m(d);
    m["a"] = 1;
    m["b"]["c"].append("x");
    m["a2"] = "t";
    m.merge(m);
    EXPECT_EQ(written(d, m), R"({"a":1,"b":{"c":["x"]},"a2":"t"})");
    m["b"].merge(m);  // the object into one of its own members
    // Members are merged in order, so b is copied into itself after gaining "a" but before gaining
    // "a2". The inner b therefore holds c and a only, and the nesting stops there.
    EXPECT_EQ(written(d, m), R"({"a":1,"b":{"c":["x"],"a":1,"b":{"c":["x"],"a":1},"a2":"t"},"a2":"t"})");
}
