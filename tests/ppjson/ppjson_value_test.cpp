// Read-only documents and handles: lookups, defaults, type rules, caches,
// parsing and writing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ppjson/ppjson.h"
#include "ppjson_test_helpers.h"

using PPJson::Document;
using PPJson::Value;

namespace {

using ppjson_test_helpers::thrown_message;
using ppjson_test_helpers::written;

// Keeps a document together with its root handle. The document is declared first and is therefore
// destroyed last, after the root that refers to it.
struct Parsed {
    Document doc;
    Value root;
    explicit Parsed(const std::string& text, unsigned int flags = 0) {
        // The result is stored and not checked here, so a test can stop with ASSERT_TRUE on ok
        // before it uses the root.
        ok = doc.parse(text.data(), text.size(), root, flags);
    }
    // A destructor's body runs before the members are destroyed, so the root is cleared while its
    // document still exists.
    ~Parsed() { root.clear_data(); }
    // Default member initializers run before the constructor's body, so this false does not
    // overwrite the parse result.
    bool ok = false;
};

}  // namespace

TEST(PPJsonValue, MissingMemberGivesNilWithDefaults) {
    Parsed p(R"({"a":1})");
    ASSERT_TRUE(p.ok);
    Value& m = p.root["missing"];
    // Failed lookups return one shared handle, which is why the tests recognise it by address.
    EXPECT_EQ(&m, &PPJson::_nil_);
    EXPECT_FALSE(m);
    // Having no value is not the same as holding a JSON null: the latter makes the handle true and
    // isNull true.
    EXPECT_FALSE(m.isNull());
    const char* def = "";
    // The pointers themselves are compared: the caller gets back its own default and not a copy of
    // it.
    EXPECT_EQ(m.asCString(def), def);
    EXPECT_EQ(m.asUInt64(0), 0UL);
    EXPECT_EQ(m.size(), 0UL);
    EXPECT_EQ(m.type(), PPJson::TYPE_NONE);
    // Chains of any length over missing members stay on _nil_.
    Value& deep = p.root["missing"]["more"][3]["x"][0L][7U]["y"];
    EXPECT_EQ(&deep, &PPJson::_nil_);
    EXPECT_EQ(deep.asInt(42), 42);
    // Failed lookups are not cached: only lookups that found something are.
    EXPECT_EQ(p.root.key_sons->size(), 0UL);
}

TEST(PPJsonValue, NilPredicatesAllFalse) {
    Value& n = PPJson::_nil_;
    // The whole chain is false only if each predicate in it is false, so one assertion covers them
    // together.
    EXPECT_FALSE(n.isNull() || n.isObject() || n.isArray() || n.isString() || n.isNum() || n.isInt() ||
                 n.isUInt() || n.isInt64() || n.isUInt64() || n.isBool() || n.isFloat());
    EXPECT_EQ(n.asBool(true), true);
    EXPECT_EQ(n.asFloat(2.5), 2.5);
    // Assignments on a handle without value change nothing.
    n = 5;
    n = "text";
    EXPECT_FALSE(n);
}

TEST(PPJsonValue, JsonNullIsAValue) {
    Parsed p(R"({"n":null})");
    Value& n = p.root["n"];
    EXPECT_TRUE(n);
    EXPECT_TRUE(n.isNull());
    EXPECT_EQ(n.type(), PPJson::TYPE_NULL);
    // A JSON null is a value but not a text, so the getter falls back to the default.
    EXPECT_STREQ(n.asCString("def"), "def");
}

// One row of the number table. The digits at the end of the getter fields are the default passed
// to that getter, so a result of 7, 1.5 or 0 generally shows that the default came back.
struct NumberCase {
    const char* json;
    bool is_int, is_uint, is_num, is_float;
    int as_int7;
    double as_float15;
    unsigned long as_uint64_0;
};

TEST(PPJsonValue, NumberPredicatesAndGettersDoNotConvert) {
    const NumberCase cases[] = {
        {"5", true, true, true, false, 5, 1.5, 5UL},
        {"-5", true, false, true, false, -5, 1.5, static_cast<unsigned long>(-5L)},
        {"5.0", false, false, true, true, 7, 5.0, 0UL},
        {"4294967297", true, true, true, false, 1, 1.5, 4294967297UL},  // low 32 bits
        {"-1", true, false, true, false, -1, 1.5, ULONG_MAX},
        {"\"5\"", false, false, false, false, 7, 1.5, 0UL},  // no conversion from text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The number is wrapped in an array so that it is read through a child handle at position
        // 0.
        Parsed p(std::string("[") + c.json + "]");
        ASSERT_TRUE(p.ok);
        Value& v = p.root[0];
        EXPECT_EQ(v.isInt(), c.is_int);
        // The 64-bit predicates share the expectations of the short ones: they ask how the number
        // is stored, not whether it fits in 32 bits. So 4294967297 counts as isInt too.
        EXPECT_EQ(v.isInt64(), c.is_int);
        EXPECT_EQ(v.isUInt(), c.is_uint);
        EXPECT_EQ(v.isUInt64(), c.is_uint);
        EXPECT_EQ(v.isNum(), c.is_num);
        EXPECT_EQ(v.isFloat(), c.is_float);
        EXPECT_EQ(v.asInt(7), c.as_int7);
        EXPECT_EQ(v.asFloat(1.5), c.as_float15);
        EXPECT_EQ(v.asUInt64(0), c.as_uint64_0);
    }
    Parsed p("[4294967297, -1]");
    EXPECT_EQ(p.root[0].asInt(0), 1);
    // The 32-bit getters keep the low half: 4294967297 is 2 to the power 32 plus 1 and gives 1,
    // while -1 has all bits set and gives UINT_MAX. The 64-bit getters return both numbers
    // unchanged.
    EXPECT_EQ(p.root[0].asUInt(0), 1U);
    EXPECT_EQ(p.root[0].asInt64(0), 4294967297L);
    EXPECT_EQ(p.root[1].asUInt(0), UINT_MAX);
    EXPECT_EQ(p.root[1].asInt64(0), -1L);
}

TEST(PPJsonValue, TypesOfEveryKind) {
    struct {
        const char* json;
        int type;
    } cases[] = {
        {"null", PPJson::TYPE_NULL},        {"{}", PPJson::TYPE_OBJECT},
        {"[]", PPJson::TYPE_ARRAY},         {"\"s\"", PPJson::TYPE_STRING},
        {"\"a\\nb\"", PPJson::TYPE_STRING}, {"true", PPJson::TYPE_BOOL},
        {"false", PPJson::TYPE_BOOL},       {"3", PPJson::TYPE_INT},
        {"-3", PPJson::TYPE_INT},           {"3.5", PPJson::TYPE_FLOAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Parsed p(std::string("[") + c.json + "]");
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.root[0].type(), c.type);
        // The type found through the handle must agree with the one computed directly from the
        // yyjson tag.
        EXPECT_EQ(PPJson::get_value_type(yyjson_get_tag(p.root[0].val)), c.type);
    }
    Parsed b("[true,false]");
    // The defaults are the opposite of the stored values, so a getter that returned its default
    // would be noticed.
    EXPECT_TRUE(b.root[0].asBool(false));
    EXPECT_FALSE(b.root[1].asBool(true));
    EXPECT_TRUE(b.root[1].isBool());
}

TEST(PPJsonValue, RawNumbersAreNeitherStringsNorNumbers) {
    // The flag makes yyjson keep numbers as their source text. This one has 23 digits and would
    // not fit in 64 bits.
    Parsed p("[12345678901234567890123]", YYJSON_READ_NUMBER_AS_RAW);
    ASSERT_TRUE(p.ok);
    Value& r = p.root[0];
    EXPECT_EQ(r.type(), PPJson::TYPE_RAW);
    EXPECT_FALSE(r.isString());
    EXPECT_FALSE(r.isNum());
    // Raw text is not handed out as a string either; the default comes back.
    EXPECT_STREQ(r.asCString("def"), "def");
}

TEST(PPJsonValue, GetValueTypeTable) {
    // The index is a yyjson tag, with the type in the low three bits and the subtype in the two
    // above. Tag 12 is 4 + 8, a signed integer, and gives 6; tag 20 is 4 + 16, a real, and gives
    // 7. Combinations that yyjson does not use give 0.
    const int expected[22] = {0, 8, 1, 5, 6, 4, 3, 2, 0, 0, 0, 5, 6, 4, 0, 0, 0, 0, 0, 0, 7, 0};
    for (unsigned int tag = 0; tag < 22; ++tag) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(PPJson::get_value_type(tag), expected[tag]);
    }
    // A tag far beyond the last entry must give 0 as well, so the lookup has to be bounded.
    EXPECT_EQ(PPJson::get_value_type(0xFFFFFFFFu), 0);
}

TEST(PPJsonValue, Sizes) {
    Parsed p(R"({"s":"text","e":[],"o":{"a":1,"b":2},"a":[1,2,3],"n":7})");
    // The size counts elements or members, so a text has size 0 whatever its length.
    EXPECT_EQ(p.root["s"].size(), 0UL);
    EXPECT_EQ(p.root["e"].size(), 0UL);
    EXPECT_EQ(p.root["o"].size(), 2UL);
    EXPECT_EQ(p.root["a"].size(), 3UL);
    EXPECT_EQ(p.root["n"].size(), 0UL);
    EXPECT_EQ(p.root.size(), 5UL);
}

TEST(PPJsonValue, WrongKindLookupsGiveNil) {
    Parsed p(R"({"arr":[1,2],"obj":{"0":1},"s":"x"})");
    // The kinds are not converted into each other: the name "0" is no position in an array, and
    // position 0 does not find the member named "0" in the object below.
    EXPECT_EQ(&p.root["arr"]["0"], &PPJson::_nil_);
    EXPECT_EQ(&p.root["obj"][0], &PPJson::_nil_);
    EXPECT_EQ(&p.root["s"]["x"], &PPJson::_nil_);
    EXPECT_EQ(&p.root["s"][0], &PPJson::_nil_);
    // Position 2 equals the size. Here that is simply not found, while a mutable handle would
    // return a child ready to append.
    EXPECT_EQ(&p.root["arr"][2], &PPJson::_nil_);
    EXPECT_EQ(&p.root[0], &PPJson::_nil_);
}

TEST(PPJsonValue, NarrowIndexFormsWiden) {
    Parsed p("[10,20,30]");
    Value& arr = p.root;
    EXPECT_EQ(&arr[-1], &PPJson::_nil_);  // int -1 sign-extends to a huge position
    EXPECT_EQ(&arr[-1L], &PPJson::_nil_);
    // The same address shows that the widths share one cached child per position.
    EXPECT_EQ(&arr[1], &arr[1UL]);
    EXPECT_EQ(&arr[1L], &arr[1U]);
    EXPECT_EQ(arr[2U].asInt(0), 30);
}

// A handle that overrides the unsigned 64-bit lookup changes all narrower
// forms, which call it through the virtual table.
TEST(PPJsonValue, NarrowIndexFormsDispatchVirtually) {
    // The override alone would hide the other lookup forms of Value, so the using declaration
    // brings them back for the calls below.
    struct Counting : Value {
        int calls = 0;
        Value& operator[](unsigned long index) override {
            ++calls;
            // The qualified call goes straight to the base version; an unqualified one would
            // dispatch back here without end.
            return Value::operator[](index);
        }
        using Value::operator[];
    };
    Document d;
    Counting c;
    ASSERT_TRUE(d.parse("[1]", 3, c, 0));
    (void)c[0];
    (void)c[0L];
    (void)c[0U];
    // The first lookup finds the element and the other two repeat it, yet each one passes through
    // the override.
    EXPECT_EQ(c.calls, 3);
    c.clear_data();
}

TEST(PPJsonValue, DuplicateNamesGiveTheFirst) {
    Parsed p(R"({"a":1,"a":2})");
    EXPECT_EQ(p.root["a"].asInt(0), 1);
    // Both members stay in the document and are counted, although a lookup by name reaches only
    // the first.
    EXPECT_EQ(p.root.size(), 2UL);
}

TEST(PPJsonValue, RepeatedLookupsReturnTheSameChild) {
    Parsed p(R"({"pkgs":[{"name":"a"},{"name":"b"}]})");
    Value& a1 = p.root["pkgs"][1]["name"];
    Value& a2 = p.root["pkgs"][1]["name"];
    // The same address at the end needs the same child on each step of the chain: pkgs, position 1
    // and then name.
    EXPECT_EQ(&a1, &a2);
    EXPECT_STREQ(a1.asCString(""), "b");
    // Names that share long prefixes stay apart.
    Parsed q(R"({"installSpace":"1K","installSpaceX":"2K","installSpac":"3K","a":"4"})");
    // The longer name is looked up first, so a cache that compared only the shared prefix would
    // hand 2K to installSpace.
    EXPECT_STREQ(q.root["installSpaceX"].asCString(""), "2K");
    EXPECT_STREQ(q.root["installSpace"].asCString(""), "1K");
    EXPECT_STREQ(q.root["installSpac"].asCString(""), "3K");
    EXPECT_STREQ(q.root["a"].asCString(""), "4");
    EXPECT_EQ(&q.root["installSpace"], &q.root["installSpace"]);
    // Repeated lookups add no entries: four distinct names leave four children.
    EXPECT_EQ(q.root.key_sons->size(), 4UL);
}

TEST(PPJsonValue, ManyNamesAndPositionsInOneHandle) {
    // Enough names and positions that the caches leave their small form.
    std::string obj = "{", arr = "[";
    // Builds an object whose member_name_0 is 0 and so on, and an array of objects holding v. The
    // comma goes in front of each item except the first.
    for (int i = 0; i < 300; ++i) {
        obj +=
            (i ? ",\"" : "\"") + std::string("member_name_") + std::to_string(i) + "\":" + std::to_string(i);
        arr += (i ? ",{\"v\":" : "{\"v\":") + std::to_string(i) + "}";
    }
    Parsed p(obj + "}");
    Parsed q(arr + "]");
    // Starts at the end and goes down in steps of 7, from 299 to 5, so that children are cached
    // out of order and with gaps.
    for (int i = 299; i >= 0; i -= 7) {
        // The name's buffer ends with this statement, so a cache that kept the caller's pointer
        // would compare against freed memory in the next loop.
        EXPECT_EQ(p.root[("member_name_" + std::to_string(i)).c_str()].asInt(-1), i);
        EXPECT_EQ(q.root[i]["v"].asInt(-1), i);
    }
    // The full walk mixes children cached by the first loop with names and positions not looked up
    // before.
    for (int i = 0; i < 300; ++i) {
        std::string name = "member_name_" + std::to_string(i);
        Value& v = p.root[name.c_str()];
        EXPECT_EQ(v.asInt(-1), i);
        EXPECT_EQ(&v, &p.root[name.c_str()]);
        EXPECT_EQ(q.root[i]["v"].asInt(-1), i);
    }
    // The prefix shared by the 300 names is not a member itself.
    EXPECT_EQ(&p.root["member_name_"], &PPJson::_nil_);
}

TEST(PPJsonValue, NullKeyThrows) {
    Parsed p("{}");
    EXPECT_EQ(thrown_message([&] { (void)p.root[static_cast<const char*>(nullptr)]; }), "key is null!");
    // The null check applies even on _nil_, which otherwise accepts any name and returns itself.
    EXPECT_EQ(thrown_message([&] { (void)PPJson::_nil_[static_cast<const char*>(nullptr)]; }),
              "key is null!");
}

TEST(PPJsonValue, CmpStringOrderAndNullRefusal) {
    PPJson::cmp_string less;
    EXPECT_TRUE(less("a", "b"));
    EXPECT_FALSE(less("b", "a"));
    // Equal texts must not compare as less in either direction; ordered containers such as
    // std::map treat two keys as the same exactly then.
    EXPECT_FALSE(less("a", "a"));
    EXPECT_TRUE(less("ab", "abc"));
    EXPECT_EQ(thrown_message([&] { less(nullptr, "a"); }), "cmp_string error, a or b is null.");
    EXPECT_EQ(thrown_message([&] { less("a", nullptr); }), "cmp_string error, a or b is null.");
}

TEST(PPJsonValue, ReparseDropsOldChildren) {
    Document d;
    Value root;
    ASSERT_TRUE(d.parse(R"({"a":{"b":1}})", 13, root, 0));
    // This lookup fills the cache, so that the parse below has old children to drop.
    EXPECT_EQ(root["a"]["b"].asInt(0), 1);
    ASSERT_NE(root.key_sons, nullptr);
    ASSERT_TRUE(d.parse("[7]", 3, root, 0));
    // Parsing into the same root releases the map itself; a null pointer is expected here, not an
    // empty map.
    EXPECT_EQ(root.key_sons, nullptr);
    EXPECT_EQ(root[0].asInt(0), 7);
    // A failed parse leaves the root without a value and the document empty.
    ASSERT_FALSE(d.parse("[7", 2, root, 0));
    EXPECT_FALSE(root);
    // The child cached by the lookup of position 0 just above is gone too, so a failed parse drops
    // the caches as a successful one does.
    EXPECT_EQ(root.idx_sons, nullptr);
    EXPECT_EQ(d.doc, nullptr);
    EXPECT_EQ(written(d), "<null>");
    // Writing to this path would normally succeed, so the refusal comes from the document being
    // empty.
    EXPECT_FALSE(d.write("/dev/null"));
}

TEST(PPJsonValue, InSituFlagNeverModifiesTheBuffer) {
    const std::string text = R"({"a":"x\ty","b":[1,2.5,"\u00e9"]})";
    std::string buf = text;
    Document d;
    Value root;
    // In yyjson's own in-situ mode the escapes are decoded inside the input buffer. The comparison
    // below shows that the caller's bytes stay as they were, while the handles still give decoded
    // text.
    ASSERT_TRUE(d.parse(buf.data(), buf.size(), root, YYJSON_READ_INSITU));
    EXPECT_EQ(buf, text);
    EXPECT_STREQ(root["a"].asCString(""), "x\ty");
    EXPECT_STREQ(root["b"][2].asCString(""), "\xC3\xA9");
    root.clear_data();
}

TEST(PPJsonValue, ParseFileForm) {
    char path[] = "/tmp/ppjson_value_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner scope closes the stream, which flushes the text to the file before it is
        // parsed.
        std::ofstream f(path);
        f << R"({"packages":[{"packageName":"vark"}]})";
    }
    Document d;
    Value root;
    EXPECT_TRUE(d.parse(path, root, 0));
    EXPECT_STREQ(root["packages"][0]["packageName"].asCString(""), "vark");
    // A file that cannot be opened counts as a failed parse: the earlier root and document are
    // dropped, not kept.
    EXPECT_FALSE(d.parse("/nonexistent/ppjson.json", root, 0));
    EXPECT_FALSE(root);
    EXPECT_EQ(d.doc, nullptr);
    unlink(path);
}

TEST(PPJsonValue, WriteIsCompactWithoutNewline) {
    Parsed p("{ \"a\" : [ 1 , 2 ] ,\n \"b\" : \"x\" }\n");
    EXPECT_EQ(written(p.doc), R"({"a":[1,2],"b":"x"})");
    // The cast selects the form that takes a length pointer over the one that takes a path. The
    // length may be null, as the text is also terminated by a zero byte.
    char* s = p.doc.write(static_cast<unsigned long*>(nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, R"({"a":[1,2],"b":"x"})");
    free(s);
    std::string pretty = written(p.doc, YYJSON_WRITE_PRETTY);
    EXPECT_NE(pretty.find('\n'), std::string::npos);

    char path[] = "/tmp/ppjson_write_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(p.doc.write(path));
    std::ifstream f(path);
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The file holds exactly the compact text, without a newline at the end.
    EXPECT_EQ(content, R"({"a":[1,2],"b":"x"})");
    EXPECT_FALSE(p.doc.write("/nonexistent/dir/out.json"));
    unlink(path);
}

TEST(PPJsonValue, AssignmentsChangeScalarsInPlace) {
    static const char kText[] = "new text";  // stored by pointer: must outlive the write
    // Each row runs one assignment and gives the JSON text expected for v afterwards. The void
    // pointer row gives null whatever the address is, and the null text row leaves the old value
    // in place.
    struct {
        void (*assign)(Value&);
        const char* expected;
    } cases[] = {
        {[](Value& v) { v = kText; }, "\"new text\""},
        {[](Value& v) { v = -3; }, "-3"},
        {[](Value& v) { v = 4000000000U; }, "4000000000"},
        {[](Value& v) { v = -5000000000L; }, "-5000000000"},
        {[](Value& v) { v = 18446744073709551615UL; }, "18446744073709551615"},
        {[](Value& v) { v = true; }, "true"},
        {[](Value& v) { v = 2.5; }, "2.5"},
        {[](Value& v) { v = static_cast<void*>(&v); }, "null"},
        {[](Value& v) { v = static_cast<const char*>(nullptr); }, "\"old\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Parsed p(R"({"v":"old","o":{"k":1},"a":[1]})");
        c.assign(p.root["v"]);
        c.assign(p.root["o"]);  // containers are left alone
        c.assign(p.root["a"]);
        // Only v differs from row to row; o and a must appear as they were parsed, because the
        // same assignment was tried on them too.
        EXPECT_EQ(written(p.doc), std::string("{\"v\":") + c.expected + R"(,"o":{"k":1},"a":[1]})");
    }
    Parsed p(R"({"v":1})");
    p.root["v"] = 4000000000U;
    EXPECT_TRUE(p.root["v"].isInt());
    EXPECT_FALSE(p.root["v"].isUInt());  // unsigned int is stored signed
    p.root["v"] = 5UL;
    // The unsigned long form keeps the number unsigned, so even a small value such as 5 passes
    // isUInt.
    EXPECT_TRUE(p.root["v"].isUInt());
}

TEST(PPJsonValue, Utf8StructureTest) {
    // The check covers structure only: a lead byte must be followed by as many continuation bytes
    // as it announces. E2 announces two, so E2 82 is cut short, and in E2 28 A1 the byte 28 is no
    // continuation byte. Overlong forms and code points out of range pass.
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},
        {"\x80", false},
        {"\xC3", false},
        {"a\xC3", false},
        {"\xFE", false},
        {"\xFF", false},
        {"\xC0\x80", true},                  // overlong, structurally sound
        {"\xED\xA0\x80", true},              // encoded surrogate
        {"\xF4\x90\x80\x80", true},          // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", true},      // five bytes
        {"\xFC\x84\x80\x80\x80\x80", true},  // six bytes
        {"\xE2\x82", false},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98", false},
        {"\xE2\x28\xA1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PPJson::is_valid_utf8_encoding(c.text), c.valid);
    }
    // A null pointer counts as valid, so callers that treat null specially have to test for it
    // themselves.
    EXPECT_TRUE(PPJson::is_valid_utf8_encoding(nullptr));
}
