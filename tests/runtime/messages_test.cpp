// The message pipe as a caller sees it: records read back from a real pipe.
#include "runtime/messages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "runtime/state.h"
#include "sandbox/records.h"

namespace {

// The strings are copies, so they stay valid after the reporter call returns. A null package and
// an empty one both end up as "" in package, so package_null keeps them apart.
struct Reported {
    int calls = 0;
    int32_t code = 0;
    bool package_null = false;
    std::string package, current, target;
};
Reported g_reported;

// Installed by SetUp through set_error_reporter. Calls add up in the counter while the other
// fields keep only the latest report, and null pointers become "" because a std::string cannot be
// built from nullptr.
void record_report(int32_t code, const char* pkg, const char* cur, const char* tgt) {
    ++g_reported.calls;
    g_reported.code = code;
    g_reported.package_null = pkg == nullptr;
    g_reported.package = pkg ? pkg : "";
    g_reported.current = cur ? cur : "";
    g_reported.target = tgt ? tgt : "";
}

// Captures everything written to g_output_pipe while fn runs.
template <typename Fn>
std::string capture(Fn fn) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    int saved = g_output_pipe;
    g_output_pipe = fds[1];
    std::string got;
    // The reader has to run alongside fn: a pipe holds a limited number of bytes, so a long
    // message written with nobody reading would block fn forever.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    fn();
    // Closing the write end is what makes read() return 0 and ends the reader's loop. Joining
    // before this close would hang.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    g_output_pipe = saved;
    return got;
}

class MessagesTest : public ::testing::Test {
protected:
    // g_reqid and g_reported are globals that outlive a test, so each test starts from an empty
    // request id and a zero call count.
    void SetUp() override {
        g_reqid = "";
        g_reported = Reported{};
        set_error_reporter(record_report);
    }
    void TearDown() override { set_error_reporter(nullptr); }
};

TEST_F(MessagesTest, RecordsAreLengthCommaTextBackToBack) {
    // The trailing "xx" makes the text invalid JSON on purpose: output_json is expected to frame
    // the bytes it is given, not to check them.
    const std::string a = "{\"step\":\"preUpdate\",\"reqid\":\"abcdefghijkl\"}xx";  // 45 bytes
    ASSERT_EQ(a.size(), 45u);
    std::string got = capture([&] {
        output_json(a.c_str(), static_cast<long>(a.size()));
        output_json("{}", 2);
    });
    EXPECT_EQ(got, "45," + a + "2,{}");
}

TEST_F(MessagesTest, LengthMinusOneMeasuresAndEmptySendsNothing) {
    // Only the first call may reach the pipe. Length -1 measures the text, here 7 bytes, while
    // length 0, an empty measured text and any other negative length such as -7 leave no record,
    // not even a "0," header.
    std::string got = capture([] {
        output_json("{\"a\":1}", -1);
        output_json("{\"b\":2}", 0);
        output_json("", -1);
        output_json("{\"c\":3}", -7);
    });
    EXPECT_EQ(got, "7,{\"a\":1}");
}

TEST_F(MessagesTest, EscapesExactlySevenBytes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"\b", "\\b"},
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\f", "\\f"},
        {"\r", "\\r"},
        {"\x01", "\\u0001"},
        {"a/b", "a/b"},
        {"\x1f", "\\u001f"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_string(c.in.c_str()), c.out) << c.in;
    std::string long_name(1000, 'x');
    long_name += '"';
    EXPECT_EQ(to_json_string(long_name.c_str()), std::string(1000, 'x') + "\\\"");
}

TEST_F(MessagesTest, ErrorWithPackageNameIsEscapedAndReported) {
    g_reqid = "r1";
    // The name takes two forms: escaped in the JSON record, raw in the reporter's argument. The
    // code is printed in decimal, 0x9100 being 37120.
    std::string got = capture([] { output_error(0x9100, "pk\"g\t", "1.0", "2.0"); });
    auto d = records::decode(got);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.texts.size(), 1u);
    EXPECT_EQ(d.texts[0],
              "{\"packageName\":\"pk\\\"g\\t\",\"errno\":37120,\"result\":\"fail\",\"reqid\":\"r1\"}");
    EXPECT_EQ(g_reported.calls, 1);
    EXPECT_EQ(g_reported.code, 0x9100);
    EXPECT_EQ(g_reported.package, "pk\"g\t");
    EXPECT_EQ(g_reported.current, "1.0");
    EXPECT_EQ(g_reported.target, "2.0");
}

TEST_F(MessagesTest, ErrorWithoutPackageStillReportsAndPrintsUnsigned) {
    // Without a package the record has no packageName key at all, yet the empty reqid is still
    // written.
    std::string got = capture([] { output_error(0x1F0004, nullptr, nullptr, nullptr); });
    EXPECT_EQ(records::decode(got).texts.at(0), "{\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}");
    EXPECT_EQ(g_reported.calls, 1);
    EXPECT_TRUE(g_reported.package_null);
    // The code prints as unsigned 32-bit, so -1 becomes 2^32 - 1 = 4294967295.
    got = capture([] { output_error(-1, nullptr, nullptr, nullptr); });
    EXPECT_NE(records::decode(got).texts.at(0).find("\"errno\":4294967295,"), std::string::npos);
}

TEST_F(MessagesTest, RequestIdIsEscapedSoEveryRecordStaysJson) {
    // An unescaped quote in the id would end the JSON string early, so all three kinds of record
    // are checked with the same id.
    g_reqid = "a\"b\\c";
    std::string got = capture([] {
        output_completed(false);
        output_completed(true);
        output_error(0x1003, nullptr, nullptr, nullptr);
    });
    auto d = records::decode(got);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.texts.size(), 3u);
    EXPECT_EQ(d.texts[0], "{\"result\":\"succ\",\"reqid\":\"a\\\"b\\\\c\"}");
    EXPECT_EQ(d.texts[1], "{\"result\":\"succ\",\"reboot\":true,\"reqid\":\"a\\\"b\\\\c\"}");
    EXPECT_EQ(d.texts[2], "{\"errno\":4099,\"result\":\"fail\",\"reqid\":\"a\\\"b\\\\c\"}");
    g_reqid = "plain-id-42";
    got = capture([] { output_completed(false); });
    EXPECT_EQ(records::decode(got).texts.at(0), "{\"result\":\"succ\",\"reqid\":\"plain-id-42\"}");
}

TEST_F(MessagesTest, LongMessagesAreSentWhole) {
    // With 3000 name bytes, both the text and its length header would come out wrong if the
    // message were built in a smaller fixed buffer.
    std::string name(3000, 'n');
    g_reqid = "q";
    std::string got = capture([&] { output_error(0x9150, name.c_str(), nullptr, nullptr); });
    auto d = records::decode(got);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.texts.at(0),
              "{\"packageName\":\"" + name + "\",\"errno\":37200,\"result\":\"fail\",\"reqid\":\"q\"}");
}

TEST_F(MessagesTest, WriteFailureIsSilent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, a write fails with EPIPE, but it also raises SIGPIPE, which by default
    // would kill the test program. Hence the signal is ignored before the first send.
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    g_output_pipe = fds[1];
    EXPECT_FALSE(pipe_send(fds[1], "abc", 3));
    output_completed(false);  // must neither crash nor block
    close(fds[1]);
    // Back to standard output, so that later code does not write to a descriptor number that is
    // closed or reused.
    g_output_pipe = 1;
    EXPECT_TRUE(pipe_send(1, "", 0));
}

}  // namespace
