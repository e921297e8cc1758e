// Mutable documents and handles: building by lookups and assignments,
// conversions, append, remove, clear and writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ppjson/ppjson.h"
#include "ppjson_test_helpers.h"

using PPJson::Document;
using PPJson::MutDocument;
using PPJson::MutValue;
using PPJson::Value;

namespace {

using ppjson_test_helpers::thrown_message;
using ppjson_test_helpers::written;

// A handle built from JSON text, for starting points that building cannot
// make (duplicate names).
struct FromText {
    // Members are destroyed in reverse order, so src_root goes before the document it was parsed
    // from.
    Document src;
    Value src_root;
    // Assigning a parsed root carries a repeated name over as it stands, whereas repeated lookups
    // and assignments would end in one member. EXPECT_TRUE is used because gtest's ASSERT macros
    // return a void expression, which a constructor does not allow.
    explicit FromText(MutValue& into, const std::string& text) {
        EXPECT_TRUE(src.parse(text.data(), text.size(), src_root, 0));
        into = src_root;
    }
};

}  // namespace

TEST(PPJsonMut, FreshRootHasNoValue) {
    MutDocument d;
    MutValue root(d);
    EXPECT_FALSE(root);
    EXPECT_EQ(root.type(), PPJson::TYPE_NONE);
    // A root without a value writes as a null pointer, not as the text null; a JSON null has to be
    // assigned first.
    EXPECT_EQ(d.write(root), nullptr);
    EXPECT_EQ(root.mdoc(), &d);
    EXPECT_EQ(root.parent, nullptr);
    EXPECT_EQ(root.key, nullptr);
    // The largest unsigned long stands for no position, just as the null key stands for no name.
    EXPECT_EQ(root.index, ~0UL);
    root["a"] = 1;
    EXPECT_EQ(written(d, root), R"({"a":1})");
}

TEST(PPJsonMut, LookupAloneMakesAnEmptyObject) {
    MutDocument d;
    MutValue root(d);
    // The lookup turns root into an object at once, but the child is linked only when something is
    // assigned to it. So the text is {} and holds no member called missing.
    MutValue& m = root["missing"];
    EXPECT_FALSE(m);
    EXPECT_EQ(m.parent, &root);
    EXPECT_STREQ(m.key, "missing");
    EXPECT_EQ(written(d, root), "{}");
}

TEST(PPJsonMut, NestedBuildAndReplacement) {
    MutDocument d;
    MutValue root(d);
    // The lookup of b turns the empty child a into an object, and the assignment then shows up
    // under both names in the root's text.
    root["a"]["b"] = 1;
    EXPECT_EQ(written(d, root), R"({"a":{"b":1}})");

    MutValue r2(d);
    r2["x"] = 1;
    r2["x"] = 2;
    EXPECT_EQ(written(d, r2), R"({"x":2})");

    MutValue r3(d);
    r3["a"] = 1;
    r3["b"] = 2;
    // Replacing keeps the member's place: a stays in front of b although its value changes from a
    // number to text. The later assignment to b does the same for the last member.
    r3["a"] = "three";
    EXPECT_EQ(written(d, r3), R"({"a":"three","b":2})");
    r3["b"] = 4;
    EXPECT_EQ(written(d, r3), R"({"a":"three","b":4})");
}

TEST(PPJsonMut, PositionsOnAFreshHandle) {
    MutDocument d;
    MutValue root(d);
    // A position equal to the current size is accepted and gives a child without value; assigning
    // to that child appends. Here the size is 0, so position 0 is such a child.
    MutValue& first = root[0];
    EXPECT_TRUE(root.isArray());
    EXPECT_FALSE(first);
    EXPECT_EQ(written(d, root), "[]");
    first = 1;
    EXPECT_EQ(written(d, root), "[1]");
    MutValue& second = root[1];
    EXPECT_FALSE(second);
    EXPECT_EQ(second.index, 1UL);
    // The size is still 1 because second has no value yet, so position 1 is one past the end and
    // allowed, while 2 throws.
    EXPECT_EQ(thrown_message([&] { (void)root[2]; }), "array index is out of range!");
    root[0] = 7;
    EXPECT_EQ(written(d, root), "[7]");
    // second was fetched before element 0 was replaced. Its index 1 still equals the size, so the
    // assignment appends and does not overwrite.
    second = "b";
    EXPECT_EQ(written(d, root), R"([7,"b"])");
    EXPECT_EQ(&root[1], &second);
    // A negative int position sign-extends and is out of range.
    EXPECT_EQ(thrown_message([&] { (void)root[-1]; }), "array index is out of range!");
    // The long and unsigned int forms reach the same cached child as the int form.
    EXPECT_EQ(root[1L].asCString(""), std::string("b"));
    EXPECT_EQ(&root[1U], &second);
}

TEST(PPJsonMut, OutOfRangeStillConvertsToArray) {
    MutDocument d;
    MutValue root(d);
    root["k"]["x"] = 1;
    // The conversion comes before the range check. The object with x has already been replaced by
    // an empty array when position 3 is refused, so its content is gone even though the lookup
    // throws.
    EXPECT_EQ(thrown_message([&] { (void)root["k"][3]; }), "array index is out of range!");
    EXPECT_EQ(written(d, root), R"({"k":[]})");
}

TEST(PPJsonMut, ConvertingLookupsReplaceInTheParent) {
    MutDocument d;
    MutValue root(d);
    root["x"]["k"] = 1;
    root["s"] = "text";
    root["n"] = 5;
    (void)root["x"][0];
    (void)root["s"]["k"];
    (void)root["n"][0];
    // Each of the three lookups asked for a kind the member did not have. The member keeps its
    // place in the root but starts again as an empty container, and the children just looked up
    // are not written because they have no value.
    EXPECT_EQ(written(d, root), R"({"x":[],"s":{},"n":[]})");
    // A cached child returns unchanged, whatever its value is.
    MutValue& s = root["s"];
    (void)s[0];
    // The conversion was made through the held reference, yet the root sees it too, since looking
    // up s by name gives this same handle.
    EXPECT_TRUE(s.isArray());
    EXPECT_EQ(&root["s"], &s);
    EXPECT_EQ(written(d, root), R"({"x":[],"s":[],"n":[]})");
}

TEST(PPJsonMut, AppendTurnsScalarIntoArray) {
    MutDocument d;
    MutValue root(d);
    root["v"] = "scalar";
    // The old text does not become the first element: append replaces the scalar with a new array,
    // giving [3].
    root["v"].append(3);
    EXPECT_EQ(written(d, root), R"({"v":[3]})");
    MutValue& v = root["v"];
    v.append("s");
    // This value does not fit in an int, so a detour through int would show up as a negative
    // number in the text.
    v.append(4000000000U);
    v.append(-2L);
    v.append(18446744073709551615UL);
    v.append(false);
    v.append(0.25);
    // The void pointer form appends a JSON null. The cast matters, as a null const char pointer
    // picks the text form, which adds nothing.
    v.append(static_cast<void*>(nullptr));
    EXPECT_EQ(written(d, root), R"({"v":[3,"s",4000000000,-2,18446744073709551615,false,0.25,null]})");
    // A null text still makes the array but adds nothing.
    MutValue r2(d);
    r2.append(static_cast<const char*>(nullptr));
    EXPECT_EQ(written(d, r2), "[]");
}

TEST(PPJsonMut, InvalidUtf8TextChangesNothing) {
    MutDocument d;
    MutValue root(d);
    root["t"] = "old";
    root["n"] = 1;
    root["t"] = "bad\xFF";
    // The byte FF cannot occur in UTF-8, so the text is refused before n is turned into an array.
    // That differs from a null text, which still makes the array.
    root["n"].append("bad\xFF");
    EXPECT_EQ(written(d, root), R"({"t":"old","n":1})");
    EXPECT_STREQ(root["t"].asCString(""), "old");
    // A null text: the handle forgets its value, the document keeps it.
    root["t"] = static_cast<const char*>(nullptr);
    // Handle and document differ from here on. The lookup returns the cached child, which has no
    // value, while the writer walks the document's own nodes and still finds the old text.
    EXPECT_FALSE(root["t"]);
    EXPECT_EQ(written(d, root), R"({"t":"old","n":1})");
    // Texts are copied: the caller's buffer may change afterwards.
    char buf[] = "copied";
    root["c"] = buf;
    buf[0] = 'X';
    EXPECT_EQ(written(d, root), R"({"t":"old","n":1,"c":"copied"})");
}

TEST(PPJsonMut, AssignmentTable) {
    Document src;
    Value sroot;
    // The length is passed explicitly: the text between the raw string delimiters is 19 bytes
    // long.
    ASSERT_TRUE(src.parse(R"({"o":{"k":[1,"x"]}})", 19, sroot, 0));
    struct {
        const char* name;
        void (*assign)(MutValue&, Value&);
        const char* expected;
    } cases[] = {
        {"text", [](MutValue& m, Value&) { m = "t\"q"; }, R"("t\"q")"},
        {"int", [](MutValue& m, Value&) { m = -7; }, "-7"},
        {"unsigned int", [](MutValue& m, Value&) { m = 4294967295U; }, "4294967295"},
        {"long", [](MutValue& m, Value&) { m = -9000000000L; }, "-9000000000"},
        {"unsigned long", [](MutValue& m, Value&) { m = 18446744073709551615UL; }, "18446744073709551615"},
        {"bool", [](MutValue& m, Value&) { m = true; }, "true"},
        {"double", [](MutValue& m, Value&) { m = -1.5; }, "-1.5"},
        {"null", [](MutValue& m, Value&) { m = static_cast<void*>(&m); }, "null"},
        {"Value", [](MutValue& m, Value& v) { m = v["o"]; }, R"({"k":[1,"x"]})"},
        {"IValue of Value", [](MutValue& m, Value& v) { m = static_cast<PPJson::IValue&>(v["o"]["k"]); },
         R"([1,"x"])"},
        {"Value without value", [](MutValue& m, Value& v) { m = v["missing"]; }, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MutDocument d;
        MutValue root(d);
        c.assign(root["v"], sroot);
        std::string out = written(d, root);
        if (std::string(c.expected) == "<none>") {
            // Assigning a handle without value links nothing, so only the empty object made by the
            // lookup of v remains.
            EXPECT_EQ(out, "{}");
            EXPECT_FALSE(root["v"]);
        } else {
            EXPECT_EQ(out, std::string("{\"v\":") + c.expected + "}");
        }
    }
    MutDocument d;
    MutValue root(d);
    root["v"] = 4294967295U;
    // An unsigned int is stored as a signed 64-bit number, which holds 4294967295 without loss but
    // makes isUInt false. The unsigned long below keeps the unsigned kind.
    EXPECT_TRUE(root["v"].isInt());
    EXPECT_FALSE(root["v"].isUInt());
    root["w"] = 5UL;
    EXPECT_TRUE(root["w"].isUInt());
}

TEST(PPJsonMut, AssignFromMutableHandlesIncludingRelatives) {
    MutDocument d;
    MutValue root(d);
    root["a"]["b"] = 1;
    MutValue& a = root["a"];
    a["self"] = root;  // an ancestor: copied before it is linked
    // The inner copy shows the root as it was before the link, so it has no self member of its
    // own. Linking the root itself would form a cycle that the writer could not finish.
    EXPECT_EQ(written(d, root), R"({"a":{"b":1,"self":{"a":{"b":1}}}})");
    a = a;  // itself
    EXPECT_EQ(written(d, root), R"({"a":{"b":1,"self":{"a":{"b":1}}}})");
    // The cast selects the overload for the common base type, which has to accept a mutable handle
    // as well.
    root["c"] = static_cast<PPJson::IValue&>(a["b"]);
    EXPECT_EQ(written(d, root), R"({"a":{"b":1,"self":{"a":{"b":1}}},"c":1})");

    // From another document: a deep copy in this one.
    MutDocument other;
    MutValue oroot(other);
    oroot["deep"]["list"].append("x");
    // Nodes of a yyjson mutable document live in that document's memory pool, so a node of another
    // document cannot simply be linked here.
    root["o"] = oroot["deep"];
    EXPECT_EQ(written(d, root), R"({"a":{"b":1,"self":{"a":{"b":1}}},"c":1,"o":{"list":["x"]}})");
}

TEST(PPJsonMut, CopyConstructorMakesAnIndependentRoot) {
    MutDocument d;
    MutValue root(d);
    root["a"] = 1;
    MutValue copy(root);
    EXPECT_EQ(copy.mdoc(), &d);
    EXPECT_EQ(copy.parent, nullptr);
    // Both handles belong to the same document, but the copy has its own tree: b shows up in the
    // copy's text and not in the root's.
    copy["b"] = 2;
    EXPECT_EQ(written(d, root), R"({"a":1})");
    EXPECT_EQ(written(d, copy), R"({"a":1,"b":2})");
    MutValue empty(d);
    MutValue copy_of_empty(empty);
    EXPECT_FALSE(copy_of_empty);
}

TEST(PPJsonMut, RemoveByNameTakesEveryMemberOfThatName) {
    MutDocument d;
    MutValue root(d);
    FromText t(root, R"({"a":1,"b":2,"a":3})");
    // This lookup also caches a child for a, so the removal below has to drop that child along
    // with both members.
    EXPECT_EQ(root["a"].asInt(0), 1);  // lookups give the first
    root.remove("a");
    EXPECT_EQ(written(d, root), R"({"b":2})");
    // The cached child went with its members; a new lookup makes a new one.
    MutValue& again = root["a"];
    EXPECT_FALSE(again);
    // The new member goes to the end, after b; the earlier place of a is not remembered.
    again = 9;
    EXPECT_EQ(written(d, root), R"({"b":2,"a":9})");
    // Nothing happens for missing names, null names and non-objects.
    root.remove("zzz");
    root.remove(static_cast<const char*>(nullptr));
    // The member b is a number. Unlike a lookup, remove does not convert it to an object, so it
    // stays 2.
    root["b"].remove("x");
    EXPECT_EQ(written(d, root), R"({"b":2,"a":9})");
}

TEST(PPJsonMut, ReplacingTheFirstOfDuplicateNamesKeepsTheOthers) {
    MutDocument d;
    MutValue root(d);
    FromText t(root, R"({"a":1,"b":2,"a":3})");
    root["a"] = "x";
    EXPECT_EQ(written(d, root), R"({"a":"x","b":2,"a":3})");
    MutValue single(d);
    FromText t2(single, R"({"only":1})");
    // yyjson keeps the members of a mutable object in a ring reached through the last one. With a
    // single member the replaced node is its own neighbour, so the new node has to close the ring
    // on itself.
    single["only"] = 2;
    EXPECT_EQ(written(d, single), R"({"only":2})");
    MutValue tail(d);
    FromText t3(tail, R"({"a":1,"z":1})");
    // Replacing the last member must also move the object's tail to the new node; the append of n
    // right after depends on that tail.
    tail["z"] = 2;
    tail["n"] = 3;
    EXPECT_EQ(written(d, tail), R"({"a":1,"z":2,"n":3})");
}

TEST(PPJsonMut, RemoveByPositionRefilesLaterChildren) {
    MutDocument d;
    MutValue root(d);
    root.append("e0");
    root.append("e1");
    root.append("e2");
    MutValue& c0 = root[0];
    (void)root[1];
    MutValue& c2 = root[2];
    // Three children are cached at this point. The one for position 1 goes with its element, and
    // the one for position 2 moves down to 1.
    root.remove(1UL);
    EXPECT_EQ(root.size(), 2UL);
    EXPECT_EQ(&root[1], &c2);
    EXPECT_EQ(c2.index, 1UL);
    EXPECT_STREQ(c2.asCString(""), "e2");
    // The assignment relies on the updated index. An index left at 2 would equal the new size and
    // ask for an append instead of replacing e2.
    c2 = "new";
    EXPECT_EQ(written(d, root), R"(["e0","new"])");
    EXPECT_EQ(&root[0], &c0);
    // Out of range and non-arrays: nothing happens.
    root.remove(5UL);
    // A position that is out of range is ignored here, whereas the lookup operator throws for it.
    root.remove(-1);
    root[0].remove(0);
    EXPECT_EQ(written(d, root), R"(["e0","new"])");
    // The planner's walk: remove at i without advancing.
    MutValue list(d);
    for (int i = 0; i < 6; ++i) list.append(i);
    // The size is read again on each pass, and i stays put after a removal because the next
    // element slides into its place. With 0 to 5, removing 0 puts 1 at position 0; i then moves to
    // 1, where 2 is removed next.
    for (unsigned long i = 0; i < list.size();) {
        if (list[i].asInt(-1) % 2 == 0) {
            list.remove(i);
        } else {
            ++i;
        }
    }
    EXPECT_EQ(written(d, list), "[1,3,5]");
}

TEST(PPJsonMut, ClearEmptiesInPlaceAndDropsChildren) {
    MutDocument d;
    MutValue root(d);
    root["o"]["a"] = 1;
    root["o"]["b"] = 2;
    root["l"].append(1);
    root["s"] = "keep";
    // Clearing keeps the kind of container, so o stays an object and l an array, each in its old
    // place, while the text s is not touched.
    root["o"].clear();
    root["l"].clear();
    root["s"].clear();
    EXPECT_EQ(written(d, root), R"({"o":{},"l":[],"s":"keep"})");
    // The child cached before the clear is not reused: this one has no value, although a was 1
    // earlier.
    MutValue& a = root["o"]["a"];
    EXPECT_FALSE(a);
    a = 5;
    EXPECT_EQ(written(d, root), R"({"o":{"a":5},"l":[],"s":"keep"})");
    MutValue none(d);
    none.clear();
    EXPECT_FALSE(none);
}

TEST(PPJsonMut, StaleChildrenKeepTheirOldNode) {
    MutDocument d;
    MutValue root(d);
    root["a"]["b"] = 1;
    MutValue& a = root["a"];
    MutValue& b = a["b"];
    a = 5;  // the object is replaced; b still refers to the old member
    EXPECT_EQ(b.asInt(0), 1);
    b = 2;  // a holds no object: nothing to link into
    EXPECT_EQ(written(d, root), R"({"a":5})");
    MutValue fresh(d);
    fresh["x"] = 0;
    // The handle a stays the same object while its value changes, so b's parent pointer still
    // leads to it and the key b can be linked into the new object.
    a = fresh;
    b = 3;  // links into a's new object by name
    EXPECT_EQ(written(d, root), R"({"a":{"x":0,"b":3}})");
}

TEST(PPJsonMut, NullKeyThrows) {
    MutDocument d;
    MutValue root(d);
    // The cast selects the lookup by name. A null name throws here, while remove ignores it.
    EXPECT_EQ(thrown_message([&] { (void)root[static_cast<const char*>(nullptr)]; }), "key is null!");
}

TEST(PPJsonMut, WriteFormsAndFlags) {
    MutDocument d;
    MutValue root(d);
    root["a"].append(1);
    root["b"] = "x";
    char* s = d.write(root);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, R"({"a":[1],"b":"x"})");
    // The writer hands over a malloc'ed buffer, which the caller must free.
    free(s);
    EXPECT_NE(written(d, root, YYJSON_WRITE_PRETTY).find('\n'), std::string::npos);

    char path[] = "/tmp/ppjson_mut_XXXXXX";
    // mkstemp fills in the X characters, so path must be a writable array. The descriptor is
    // closed at once because only the name is needed.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(d.write(path, root));
    std::ifstream f(path);
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, R"({"a":[1],"b":"x"})");
    EXPECT_TRUE(d.write(path, YYJSON_WRITE_PRETTY, root));
    EXPECT_FALSE(d.write("/nonexistent/dir/out.json", root));
    MutValue empty(d);
    // The path is writable, so the refusal comes from the root having no value.
    EXPECT_FALSE(d.write(path, empty));
    unlink(path);
}

TEST(PPJsonMut, InvalidUtf8NamesStopTheWriter) {
    MutDocument d;
    MutValue root(d);
    // Names are not checked on lookup or on assignment, unlike text values. Once the member is
    // linked, the writer refuses the whole tree and returns null.
    MutValue& bad = root["bad\xFF"];
    EXPECT_FALSE(bad);
    EXPECT_EQ(written(d, root), "{}");
    bad = 1;
    EXPECT_EQ(d.write(root), nullptr);
}

TEST(PPJsonMut, ReadSideMatchesTheReadOnlyHandles) {
    MutDocument d;
    MutValue root(d);
    root["i"] = 4294967297L;
    root["neg"] = -1;
    root["f"] = 5.0;
    root["s"] = "5";
    root["n"] = static_cast<void*>(nullptr);
    root["t"] = true;
    // The value is 2 to the power 32 plus 1, so its low 32 bits give 1. The getters cut integers
    // down but do not turn reals or text into integers, hence the defaults 7 and 3 below.
    EXPECT_EQ(root["i"].asInt(0), 1);
    EXPECT_EQ(root["neg"].asUInt64(0), 18446744073709551615UL);
    EXPECT_FALSE(root["neg"].isUInt());
    EXPECT_TRUE(root["f"].isFloat());
    EXPECT_EQ(root["f"].asInt(7), 7);
    EXPECT_EQ(root["i"].asFloat(1.5), 1.5);
    EXPECT_EQ(root["s"].asInt(3), 3);
    EXPECT_EQ(root["s"].size(), 0UL);
    EXPECT_TRUE(root["n"].isNull());
    EXPECT_EQ(root["n"].type(), PPJson::TYPE_NULL);
    EXPECT_TRUE(root["t"].asBool(false));
    EXPECT_EQ(root.size(), 6UL);
    EXPECT_EQ(root.type(), PPJson::TYPE_OBJECT);
}

TEST(PPJsonMut, WalksByPositionSeeTheCurrentArray) {
    MutDocument d;
    MutValue root(d);
    MutValue& l = root["l"];
    for (int i = 0; i < 40; ++i) l.append(i);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(l[i].asInt(-1), i);
    // Elements replaced through their children, then read past them.
    l[10] = "ten";
    l[11] = 1100;
    EXPECT_EQ(&l[10], &l[10]);
    MutValue& again = root["again"];
    // The elements are copied out of l through its children, so positions 10 and 11 carry the
    // replaced values and position 12 the original one.
    for (int i = 0; i < 40; ++i) again.append(l[i]);
    EXPECT_STREQ(again[10].asCString(""), "ten");
    EXPECT_EQ(again[11].asInt(-1), 1100);
    EXPECT_EQ(again[12].asInt(-1), 12);
    // A new array in the handle: cached children keep their old nodes, new
    // positions come from the new array.
    MutValue other(d);
    for (int i = 0; i < 60; ++i) other.append(100 + i);
    l = other;
    // Children 0 to 39 were cached by the earlier walk, so position 0 still reads 0 although the
    // new array holds 100 there. Position 40 was not looked up before and gives 140.
    EXPECT_EQ(l[0].asInt(-1), 0);
    for (int i = 40; i < 60; ++i) EXPECT_EQ(l[i].asInt(-1), 100 + i);
    // After removals the cached children follow their elements.
    MutValue& m = root["m"];
    for (int i = 0; i < 30; ++i) m.append(i);
    // Only 20 of the 30 elements get a child, so the check after the removals covers moved
    // children as well as positions looked up for the first time.
    for (int i = 0; i < 20; ++i) (void)m[i];
    m.remove(0UL);
    m.remove(5UL);
    for (unsigned long i = 0; i < m.size(); ++i) {
        // The second removal acts on the shifted array, so position 5 is the original 6. Positions
        // 0 to 4 then hold 1 to 5, and position 5 holds 7, which is i plus 2.
        int expected = static_cast<int>(i) + (i < 5 ? 1 : 2);
        EXPECT_EQ(m[i].asInt(-1), expected) << i;
    }
    // A null text leaves the child without value; later positions still read.
    MutValue& n = root["n"];
    for (int i = 0; i < 5; ++i) n.append(i);
    (void)n[0];
    // The element itself stays in the array, so the later positions do not shift: position 2 still
    // reads 2.
    n[1] = static_cast<const char*>(nullptr);
    EXPECT_EQ(n[2].asInt(-1), 2);
    EXPECT_EQ(n[4].asInt(-1), 4);
}
