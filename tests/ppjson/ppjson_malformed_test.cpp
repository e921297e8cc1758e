// Malformed and hostile input: truncated text, invalid UTF-8, deep nesting
// and a large document. Parsing fails or succeeds cleanly, lookups on a
// failed parse stay safe, nothing crashes. Also run in the sanitizer build.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ppjson/ppjson.h"

using PPJson::Document;
using PPJson::MutDocument;
using PPJson::MutValue;
using PPJson::Value;

namespace {

const char kConfig[] =
    R"({"branchId":3,"packages":[{"packageName":"vark","version":"1.2-3","depends":["libc"],)"
    R"("url":"pool/v.deb","sign":"ab12","size":"1.5M","reboot":2,"installSpace":"3M"}],)"
    R"("kernel":{"packageName":"linux","version":"6.1","url":"k.deb","sign":"00","size":"40M"}})";

// A failed parse leaves a document and root that every reader treats as
// empty.
void expect_failed(Document& d, Value& root) {
    EXPECT_EQ(d.doc, nullptr);
    EXPECT_FALSE(root);
    EXPECT_EQ(&root["packages"][0]["packageName"], &PPJson::_nil_);
    EXPECT_STREQ(root["kernel"]["url"].asCString("def"), "def");
    EXPECT_EQ(root.size(), 0UL);
    EXPECT_EQ(d.write(static_cast<unsigned long*>(nullptr)), nullptr);
}

// A fresh document refuses the text c and is left as a failed parse leaves it.
void expect_refused(const char* c) {
    SCOPED_TRACE(c);
    Document d;
    Value root;
    EXPECT_FALSE(d.parse(c, strlen(c), root, 0));
    expect_failed(d, root);
}

}  // namespace

TEST(PPJsonMalformed, EveryTruncationOfAConfigFails) {
    const size_t n = strlen(kConfig);
    Document d;
    Value root;
    for (size_t len = 0; len < n; ++len) {
        SCOPED_TRACE(len);
        // An exact-size copy, so reading past the end would be caught.
        char* buf = static_cast<char*>(malloc(len ? len : 1));
        memcpy(buf, kConfig, len);
        EXPECT_FALSE(d.parse(buf, len, root, 0));
        expect_failed(d, root);
        free(buf);
    }
    EXPECT_TRUE(d.parse(kConfig, n, root, 0));
    EXPECT_EQ(root["packages"][0]["reboot"].asInt(0), 2);
}

TEST(PPJsonMalformed, BrokenSyntaxFails) {
    const char* cases[] = {
        "",
        " ",
        "{",
        "}",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{'a':1}",
        "[01]",
        "[1e]",
        "[-]",
        "[\"\\x\"]",
        "[\"\\u12\"]",
        "tru",
        "nul",
        "[1 2]",
        "{\"a\":1}x",
        "[\"a\n\"]",
        "/*c*/[1]",
        "[NaN]",
        "[Infinity]",
        "{\"a\":{}",
        "[[[[[]]]]",
        "\"\\ud800\"",
        "[1.]",
        "{\"a\":1 \"b\":2}",
    };
    for (const char* c : cases) expect_refused(c);
}

TEST(PPJsonMalformed, EmbeddedNulEndsNothingEarly) {
    const char text[] = "{\"a\":1}\0{\"b\":2}";
    Document d;
    Value root;
    EXPECT_FALSE(d.parse(text, sizeof text - 1, root, 0));
    expect_failed(d, root);
    const char in_string[] = "[\"a\0b\"]";
    EXPECT_FALSE(d.parse(in_string, sizeof in_string - 1, root, 0));
}

TEST(PPJsonMalformed, InvalidUtf8IsRefused) {
    const char* cases[] = {
        "[\"\xFF\"]",
        "[\"\xC3\"]",
        "[\"\x80\"]",
        "{\"\xFE\":1}",
        "[\"\xC0\x80\"]",
        "[\"\xED\xA0\x80\"]",
        "[\"\xF4\x90\x80\x80\"]",
        "[\"a\xE2\x82\"]",
        "{\"k\":\"\xF0\x9F\x98\"}",
    };
    for (const char* c : cases) expect_refused(c);
    // Valid multi-byte text passes and reads back unchanged.
    const char ok[] = "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]";
    Document d;
    Value root;
    ASSERT_TRUE(d.parse(ok, strlen(ok), root, 0));
    EXPECT_STREQ(root[0].asCString(""), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(PPJsonMalformed, NumbersAtTheEdges) {
    Document d;
    Value root;
    const char big[] = "[18446744073709551615,18446744073709551616,-9223372036854775808,1e308]";
    ASSERT_TRUE(d.parse(big, strlen(big), root, 0));
    EXPECT_EQ(root[0].asUInt64(0), 18446744073709551615UL);
    EXPECT_TRUE(root[1].isFloat());  // beyond 64 bits: read as a real number
    EXPECT_EQ(root[2].asInt64(0), static_cast<long>(-9223372036854775807L - 1));
    EXPECT_TRUE(root[3].isFloat());
    const char inf[] = "[1e400]";
    bool ok = d.parse(inf, strlen(inf), root, 0);
    if (!ok) expect_failed(d, root);
}

TEST(PPJsonMalformed, DeepNesting) {
    const int depth = 100000;
    for (const char* open_close : {"[]", "{}"}) {
        SCOPED_TRACE(open_close);
        std::string text;
        text.reserve(depth * 6 + 2);
        for (int i = 0; i < depth; ++i) {
            if (open_close[0] == '[') {
                text += '[';
            } else {
                text += "{\"k\":";
            }
        }
        text += "0";
        text.append(depth, open_close[1]);
        Document d;
        Value root;
        ASSERT_TRUE(d.parse(text.data(), text.size(), root, 0));
        EXPECT_EQ(root.size(), 1UL);
        char* out = d.write(static_cast<unsigned long*>(nullptr));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), text);
        free(out);
        // Unbalanced: one closing bracket short.
        text.pop_back();
        EXPECT_FALSE(d.parse(text.data(), text.size(), root, 0));
        expect_failed(d, root);
    }
}

TEST(PPJsonMalformed, DeeplyNestedValueCopiesIntoAMutableDocument) {
    // The planner's working copy is a deep copy of the whole update-config.
    const int depth = 100000;
    std::string text(depth, '[');
    text.append(depth, ']');
    Document d;
    Value root;
    ASSERT_TRUE(d.parse(text.data(), text.size(), root, 0));
    MutDocument md;
    MutValue work(md);
    work = root;
    ASSERT_TRUE(work.isArray());
    char* out = md.write(work);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(strlen(out), text.size());
    free(out);
    // And on from the mutable copy, as listed entries are copied.
    MutValue listed(md);
    listed.append(work);
    out = md.write(listed);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(strlen(out), text.size() + 2);
    free(out);
}

TEST(PPJsonMalformed, FiftyMegabyteDocument) {
    // About 50 MB of package entries, the last one checked through lookups.
    std::string text = "{\"packages\":[";
    const std::string desc(400, 'd');
    char entry[600];
    int count = 0;
    while (text.size() < 50u * 1024 * 1024) {
        int n =
            snprintf(entry, sizeof entry,
                     "%s{\"packageName\":\"pkg-%07d\",\"version\":\"1.%d\",\"size\":\"%dK\",\"d\":\"%s\"}",
                     count ? "," : "", count, count, count % 1000, desc.c_str());
        text.append(entry, n);
        ++count;
    }
    text += "]}";
    Document d;
    Value root;
    ASSERT_TRUE(d.parse(text.data(), text.size(), root, 0));
    Value& pkgs = root["packages"];
    ASSERT_EQ(pkgs.size(), static_cast<unsigned long>(count));
    char name[32];
    snprintf(name, sizeof name, "pkg-%07d", count - 1);
    EXPECT_STREQ(pkgs[count - 1]["packageName"].asCString(""), name);
    EXPECT_STREQ(pkgs[0]["version"].asCString(""), "1.0");
    unsigned long len = 0;
    char* out = d.write(&len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, text.size());
    free(out);

    // The same document cut short fails cleanly.
    text.resize(text.size() - 3);
    EXPECT_FALSE(d.parse(text.data(), text.size(), root, 0));
    expect_failed(d, root);
}

TEST(PPJsonMalformed, FilesThatAreNotDocuments) {
    Document d;
    Value root;
    EXPECT_FALSE(d.parse("/nonexistent/update.json", root, 0));
    expect_failed(d, root);
    char path[] = "/tmp/ppjson_malformed_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A document followed by binary trailer bytes, as a signed file would be
    // before its signature is taken off.
    std::string bytes = "{\"a\":1}";
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    EXPECT_FALSE(d.parse(path, root, 0));
    expect_failed(d, root);
    // An empty file.
    fd = open(path, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_FALSE(d.parse(path, root, 0));
    expect_failed(d, root);
    unlink(path);
}
