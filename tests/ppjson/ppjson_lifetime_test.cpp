// Ownership and lifetime of handles, caches, key texts and copied values.
// These also run in the address and undefined-behaviour sanitizer build,
// where any use after free or leak fails the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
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

const char kConfig[] = R"({"branchId":3,"packages":[{"packageName":"a","version":"1","depends":["b"]},)"
                       R"({"packageName":"b","version":"2","depends":[]}],"kernel":{"url":"k.deb"}})";

}  // namespace

TEST(PPJsonLifetime, ParseLookupReparseAndDestroy) {
    auto doc = std::make_unique<Document>();
    auto root = std::make_unique<Value>();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(doc->parse(kConfig, strlen(kConfig), *root, 0));
        Value& pkgs = (*root)["packages"];
        for (unsigned long i = 0; i < pkgs.size(); ++i) {
            EXPECT_TRUE(pkgs[i]["packageName"].isString());
            EXPECT_EQ(pkgs[i]["depends"][0UL].type(), i == 0 ? PPJson::TYPE_STRING : PPJson::TYPE_NONE);
        }
        EXPECT_STREQ((*root)["kernel"]["url"].asCString(""), "k.deb");
    }
    // A failed parse releases the children of the previous document too.
    EXPECT_FALSE(doc->parse("{", 1, *root, 0));
    EXPECT_EQ((*root)["packages"].size(), 0UL);
    ASSERT_TRUE(doc->parse(kConfig, strlen(kConfig), *root, 0));
    (void)(*root)["packages"][1]["version"];
    // The root goes before its document, as callers do.
    root.reset();
    doc.reset();
}

TEST(PPJsonLifetime, HandlesReleasedAfterTheirDocument) {
    // The name caches refer to the document's own member names; releasing
    // a tree of handles must not read them, so it may come after the
    // document is gone.
    auto doc = std::make_unique<Document>();
    auto root = std::make_unique<Value>();
    ASSERT_TRUE(doc->parse(kConfig, strlen(kConfig), *root, 0));
    Value& pkgs = (*root)["packages"];
    for (unsigned long i = 0; i < pkgs.size(); ++i) (void)pkgs[i]["depends"][0UL];
    (void)(*root)["kernel"]["url"];
    doc.reset();
    root.reset();
}

TEST(PPJsonLifetime, DeepChainsOfLookupsAreReleased) {
    // Deep enough that releasing the handle tree by recursion would need a
    // large stack.
    const int depth = 200000;
    std::string text;
    text.reserve(depth * 6);
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text.append(depth, '}');
    Document d;
    Value root;
    ASSERT_TRUE(d.parse(text.data(), text.size(), root, 0));
    Value* v = &root;
    for (int i = 0; i < depth; ++i) v = &(*v)["a"];
    EXPECT_EQ(v->asInt(0), 1);
    root.clear_data();

    MutDocument md;
    MutValue mroot(md);
    MutValue* m = &mroot;
    for (int i = 0; i < depth; ++i) m = &(*m)["a"];
    *m = 1;
    EXPECT_EQ(mroot.size(), 1UL);
    mroot.clear_sons();
}

TEST(PPJsonLifetime, BuiltDocumentOutlivesItsHandles) {
    MutDocument d;
    MutValue root(d);
    {
        MutValue& pkg = root["packages"][0];
        pkg["packageName"] = "vark";
        pkg["currentVersion"] = "";
        root["result"]["code"] = 0;
    }
    // Dropping every child handle frees their name texts; the document has
    // its own copies of the member names.
    root.clear_sons();
    EXPECT_EQ(written(d, root),
              R"({"packages":[{"packageName":"vark","currentVersion":""}],"result":{"code":0}})");
    // The same after the root handle itself is gone.
    {
        MutValue r2(d);
        r2["name"]["inner"] = "x";
        char* s = d.write(r2);
        free(s);
    }
    char* s = yyjson_mut_write(d.doc, 0, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, R"({"name":{"inner":"x"}})");
    free(s);
}

TEST(PPJsonLifetime, CopiesOutliveTheSourceDocument) {
    MutDocument d;
    MutValue root(d);
    {
        auto src = std::make_unique<Document>();
        Value sroot;
        ASSERT_TRUE(src->parse(kConfig, strlen(kConfig), sroot, 0));
        root["copy"] = sroot["packages"];
        root["list"].append(sroot["kernel"]);
        root.merge(sroot);
        // Destroy the source first and show nothing refers into it.
        sroot.clear_data();
        src.reset();
    }
    std::string out = written(d, root);
    EXPECT_NE(out.find(R"("copy":[{"packageName":"a","version":"1","depends":["b"]})"), std::string::npos);
    EXPECT_NE(out.find(R"("list":[{"url":"k.deb"}])"), std::string::npos);
    EXPECT_NE(out.find(R"("kernel":{"url":"k.deb"})"), std::string::npos);
    EXPECT_STREQ(root["copy"][1]["packageName"].asCString(""), "b");

    // A copy from another mutable document that is then destroyed.
    {
        auto other = std::make_unique<MutDocument>();
        auto oroot = std::make_unique<MutValue>(*other);
        (*oroot)["t"] = "text from elsewhere";
        root["m"] = *oroot;
        root["ml"].append(*oroot);
        oroot.reset();
        other.reset();
    }
    EXPECT_STREQ(root["m"]["t"].asCString(""), "text from elsewhere");
    EXPECT_NE(written(d, root).find(R"("ml":[{"t":"text from elsewhere"}])"), std::string::npos);
}

TEST(PPJsonLifetime, RemoveAndRefileCachedChildren) {
    MutDocument d;
    MutValue root(d);
    for (int i = 0; i < 5; ++i) root[i]["n"] = i;
    MutValue* kids[5];
    for (int i = 0; i < 5; ++i) kids[i] = &root[i];
    (void)root[1]["n"]["grandchild"];  // a subtree under the child that goes
    root.remove(1UL);
    root.remove(0UL);
    // Former 2, 3, 4 now stand at 0, 1, 2 and still refer to their elements.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(&root[i], kids[i + 2]);
        EXPECT_EQ(kids[i + 2]->index, static_cast<unsigned long>(i));
    }
    *kids[3] = "replaced";
    EXPECT_EQ(written(d, root), R"([{"n":2},"replaced",{"n":4}])");
    // Name removal drops the child and all of its handles.
    MutValue& obj = root[0];
    (void)obj["n"];
    (void)obj["x"]["y"]["z"];
    obj["x"]["y"]["z"] = 1;
    obj.remove("x");
    obj.remove("n");
    EXPECT_EQ(written(d, root), R"([{},"replaced",{"n":4}])");
    // Removing the last element and appending again.
    root.remove(2UL);
    root.append(9);
    EXPECT_EQ(written(d, root), R"([{},"replaced",9])");
}

TEST(PPJsonLifetime, ClearDropsChildrenAndAllowsReuse) {
    MutDocument d;
    MutValue root(d);
    root["a"]["b"]["c"] = 1;
    root["l"][0]["x"] = 2;
    root.clear();
    EXPECT_EQ(written(d, root), "{}");
    for (int round = 0; round < 3; ++round) {
        root["a"]["b"] = round;
        root["l"].append(round);
        root.clear();
    }
    root["after"] = true;
    EXPECT_EQ(written(d, root), R"({"after":true})");
}

TEST(PPJsonLifetime, MergeIntoItselfAndFromRelatives) {
    MutDocument d;
    MutValue m(d);
    m["a"]["x"] = "1";
    m["b"] = 2;
    m.merge(m);
    m["a"].merge(m);
    m.merge(m["a"]);
    EXPECT_TRUE(m.isObject());
    EXPECT_STREQ(m["a"]["x"].asCString(""), "1");
    std::string out = written(d, m);
    EXPECT_NE(out, "<null>");
    // Handles made on the way all belong to m and go with it.
}

TEST(PPJsonLifetime, ExceptionsLeaveNothingBehind) {
    MutDocument d;
    MutValue root(d);
    root[0] = 1;
    EXPECT_THROW((void)root[5], std::runtime_error);
    EXPECT_THROW((void)root[static_cast<const char*>(nullptr)], std::runtime_error);
    Document rd;
    Value v;
    ASSERT_TRUE(rd.parse("{}", 2, v, 0));
    EXPECT_THROW((void)v[static_cast<const char*>(nullptr)], std::runtime_error);
    EXPECT_EQ(written(d, root), "[1]");
}

TEST(PPJsonLifetime, HeapHandlesThroughTheInterface) {
    // Handles made with new and deleted through the base class.
    MutDocument d;
    PPJson::IValue* m = new MutValue(d);
    static_cast<MutValue*>(m)->operator[]("k") = 1;
    delete m;
    PPJson::IValue* v = new Value();
    Document rd;
    ASSERT_TRUE(rd.parse("[1]", 3, *static_cast<Value*>(v), 0));
    EXPECT_EQ((*v)[0].asInt(0), 1);
    delete v;
}
