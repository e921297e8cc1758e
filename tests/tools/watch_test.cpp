// corvane-watch: the record reader and the view on recorded streams, and the
// program itself with a recording played back in corvane's place (it runs
// no updater, so it needs no device).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/corvane-watch/catalogue.h"
#include "tools/corvane-watch/record_reader.h"
#include "tools/corvane-watch/view.h"

namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(CORVANE_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<watch::Record> decode_all(const std::string& s, size_t chunk, watch::RecordReader& r) {
    std::vector<watch::Record> recs;
    for (size_t i = 0; i < s.size(); i += chunk) r.feed(s.data() + i, std::min(chunk, s.size() - i), recs);
    r.finish();
    return recs;
}

TEST(WatchReader, RecordsAreTheSameInAnyChunking) {
    const std::string s = fixture("update-reboot.stream");
    watch::RecordReader whole;
    auto expected = decode_all(s, s.size(), whole);
    ASSERT_FALSE(whole.failed()) << whole.error();
    ASSERT_EQ(expected.size(), 18u);
    EXPECT_EQ(expected[0].offset, 0u);
    EXPECT_EQ(expected[0].text, R"({"step":"preUpdate","reqid":"r1"})");
    for (size_t chunk : {1u, 2u, 7u, 64u}) {
        watch::RecordReader r;
        auto got = decode_all(s, chunk, r);
        ASSERT_FALSE(r.failed()) << chunk << ": " << r.error();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, expected[i].offset);
            EXPECT_EQ(got[i].text, expected[i].text);
        }
    }
}

struct Malformed {
    std::string stream;
    size_t records;  // complete records before the fault
    std::string error;
};

TEST(WatchReader, MalformedStreamsNameTheByteOffset) {
    const std::vector<Malformed> cases = {
        {"x", 0, "malformed record stream at byte 0: expected a length digit"},
        {"2,{}3x", 1, "malformed record stream at byte 5: expected a length digit or a comma"},
        {"2,{}05,", 1, "malformed record stream at byte 4: a length may not start with 0"},
        {"0,", 0, "malformed record stream at byte 0: a length may not start with 0"},
        {",{}", 0, "malformed record stream at byte 0: comma without a length"},
        {"2,{}99999999999,", 1, "malformed record stream at byte 4: record length over 67108864 bytes"},
        {"2,{}10,{\"a\":", 1,
         "malformed record stream at byte 4: the stream ends inside a record (5 of 10 bytes)"},
        {"2,{}12", 1, "malformed record stream at byte 4: the stream ends inside a record (0 of 12 bytes)"},
    };
    for (const auto& c : cases) {
        watch::RecordReader r;
        auto recs = decode_all(c.stream, 1, r);
        EXPECT_TRUE(r.failed()) << c.stream;
        EXPECT_EQ(recs.size(), c.records) << c.stream;
        EXPECT_EQ(r.error(), c.error) << c.stream;
    }
}

std::string show(const std::string& stream, watch::Mode mode, bool check_mode, std::string* error = nullptr) {
    watch::RecordReader r;
    auto recs = decode_all(stream, stream.size(), r);
    EXPECT_FALSE(r.failed()) << r.error();
    watch::View view(mode, check_mode);
    std::string out, err;
    for (const auto& rec : recs)
        if (!view.record(rec, out, err)) break;
    if (error) *error = err;
    return out;
}

TEST(WatchView, PlainLinesOfAnUpdateRun) {
    EXPECT_EQ(show(fixture("update-reboot.stream"), watch::Mode::kLines, false),
              "script: preupdate\n"
              "app-a: download 0%\n"
              "app-a: download 100%\n"
              "total: 25%\n"
              "app-a: verify\n"
              "app-a: install\n"
              "total: 40%\n"
              "app-a: installed\n"
              "total: 50%\n"
              "app-b: download 0%\n"
              "app-b: download 100%\n"
              "total: 75%\n"
              "app-b: verify\n"
              "app-b: install\n"
              "app-b: installed\n"
              "total: 100%\n"
              "script: postupdate\n"
              "result: success; the device restarts now\n");
}

std::string rec(const std::string& text) { return std::to_string(text.size()) + "," + text; }

TEST(WatchView, RepeatedDownloadPercentIsOneLine) {
    const std::string s = rec(R"({"step":"download","packageName":"a","percent":0,"reqid":""})") +
                          rec(R"({"step":"download","packageName":"a","percent":0,"reqid":""})") +
                          rec(R"({"step":"download","packageName":"a","percent":100,"reqid":""})");
    EXPECT_EQ(show(s, watch::Mode::kLines, false), "a: download 0%\na: download 100%\n");
}

TEST(WatchView, FailuresCarryTheMeaningTheStreamDecides) {
    EXPECT_EQ(show(fixture("digest-fail.stream"), watch::Mode::kLines, false),
              "vark: download 0%\nvark: download 100%\nvark: verify\n"
              "result: failed: error 37136 (0x9110), vark: a downloaded file's digest does not match the "
              "update-config\n");
    // The planner names the package; the update-config error that follows
    // is then the failed plan, not a bad signature.
    EXPECT_EQ(
        show(fixture("plan-fail.stream"), watch::Mode::kLines, false),
        "result: failed: error 2031620 (0x1F0004), app-b: the package cannot be installed because its "
        "dependencies are missing\n"
        "result: failed: error 2031620 (0x1F0004): making the update plan failed (update-config error)\n");
}

TEST(WatchView, CheckDocumentListsTheUpdates) {
    EXPECT_EQ(show(fixture("check.stream"), watch::Mode::kLines, true),
              "update: kernel linux-image 6.1.1 -> 6.1.2\n"
              "update: app-a 1.0 -> 2.0\n"
              "update: app-c (not installed) -> 1.0\n"
              "result: 3 update(s) available\n");
    EXPECT_EQ(show("17,{\"result\":\"succ\"}", watch::Mode::kLines, true), "result: no updates available\n");
}

TEST(WatchView, JsonModeIsOneRecordALine) {
    std::string out = show(fixture("plan-fail.stream") + "8,{\"a\":\n1}", watch::Mode::kJson, false);
    EXPECT_EQ(out,
              "{\"packageName\":\"app-b\",\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}\n"
              "{\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}\n"
              "{\"a\":1}\n");
}

TEST(WatchView, RecordThatIsNotAnObjectIsMalformed) {
    std::string error;
    std::string out = show("2,{}5,[1,2]", watch::Mode::kLines, false, &error);
    EXPECT_EQ(error, "malformed record stream at byte 4: the record is not a JSON object");
}

TEST(WatchView, BarsRedrawInPlaceAndKeepTheResult) {
    std::string out = show(fixture("update-reboot.stream"), watch::Mode::kBars, false);
    EXPECT_NE(out.find("\x1b[2A"), std::string::npos);  // back over the package and total lines
    EXPECT_NE(out.find("app-b"), std::string::npos);
    EXPECT_NE(out.find("] 100% done"), std::string::npos);
    EXPECT_NE(out.find("result: success; the device restarts now\n"), std::string::npos);
}

struct MeaningCase {
    uint32_t code;
    const char* package;
    watch::FailContext ctx;
    std::vector<std::string> meanings;
};

TEST(WatchCatalogue, OneCodeSeveralMeanings) {
    const std::string digest =
        "an expected digest in the update-config is not 16 to 64 hexadecimal characters long";
    const std::vector<MeaningCase> cases = {
        {0x1F0004, "fixapt", {}, {"repair mode: the \"fixapt\" entry has no text \"url\""}},
        {0x1F0004, "fixapt", {false, true, false}, {digest}},
        {0x1F0004, "kernel", {}, {"the \"kernel\" entry lacks a text \"version\", \"url\" or \"sign\""}},
        {0x1F0004, "app", {true, false, false}, {digest}},
        {0x1F0004, "app", {}, {"the package cannot be installed because its dependencies are missing"}},
        {0x1F0004,
         nullptr,
         {},
         {"the update-config failed its signature check or is not readable JSON",
          "making the update plan failed (update-config error)"}},
        {0x1000, "kernel", {}, {"reading the running kernel's version failed"}},
        {0x1000,
         nullptr,
         {},
         {"deleting the previous core tree \"/usr/vark.old\" failed",
          "the download directory \"/var/tmp/vark-update\" could not be made safe",
          "a core restore is pending (a reboot completes it) or could not finish"}},
        {0x1003, nullptr, {}, {"not enough free space on the disk that holds \"/var/tmp/vark-update\""}},
        {12345, nullptr, {}, {"an error code this watcher does not know"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(watch::error_meanings(c.code, c.package, c.ctx), c.meanings) << c.code << " " << c.package;
}

// The watcher as a program: a recording played back by a stand-in named
// corvane first on PATH, which also shows what arguments it was given.
class WatchProgram : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/watch-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

    // The stand-in writes file to the descriptor after the last -p, then
    // more_bytes of filler when asked, prints a diagnostic line and exits
    // with status.
    void player(const std::string& file, int status, long more_bytes = 0) {
        std::ofstream s(dir_ + "/corvane");
        s << "#!/bin/sh\n"
             "for a; do case $prev in -p) fd=$a;; esac; prev=$a; done\n"
             "echo \"args: $*\"\n"
             "eval \"cat '"
          << file << "' >&$fd\"\n";
        if (more_bytes) s << "eval \"head -c " << more_bytes << " /dev/zero >&$fd\"\n";
        s << "exit " << status << "\n";
        s.close();
        chmod((dir_ + "/corvane").c_str(), 0755);
    }

    struct Run {
        int status;
        std::string out, err;
    };
    Run run(const std::string& args) {
        std::string cmd =
            "cd " + dir_ + " && PATH=" + dir_ + ":$PATH " + WATCH_BIN + " " + args + " >out 2>err";
        int st = system(cmd.c_str());
        Run r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, read("out"), read("err")};
        return r;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir_ + "/" + name);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
};

TEST_F(WatchProgram, ShowsTheRunAndExitsWithItsStatus) {
    player(std::string(CORVANE_FIXTURES) + "/digest-fail.stream", 1);
    Run r = run("-- -u -r abc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("result: failed: error 37136 (0x9110), vark"), std::string::npos) << r.out;
    // corvane's own lines reach standard error; the pipe is named last.
    EXPECT_NE(r.err.find("args: -u -r abc -p "), std::string::npos) << r.err;

    player(std::string(CORVANE_FIXTURES) + "/plan-fail.stream", 0);
    r = run("--json -u");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"packageName\":\"app-b\",\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}\n"
              "{\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}\n");
}

TEST_F(WatchProgram, MalformedStreamIsRefusedAndStillDrained) {
    // Four MiB after the fault: a watcher that stopped reading would leave
    // the player blocked on a full pipe, and the run would never end.
    std::ofstream(dir_ + "/bad.stream") << "2,{}x";
    player(dir_ + "/bad.stream", 0, 4L << 20);
    Run r = run("-u");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("corvane-watch: malformed record stream at byte 4: expected a length digit"),
              std::string::npos)
        << r.err;

    player(dir_ + "/bad.stream", 3);
    EXPECT_EQ(run("-u").status, 3);
}

TEST_F(WatchProgram, MissingProgramAndBadOptions) {
    Run r = run("--bogus");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option --bogus"), std::string::npos);
    std::string cmd = std::string("PATH=/nonexistent ") + WATCH_BIN + " -u 2>" + dir_ + "/err";
    int st = system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(st), 127);
    EXPECT_NE(read("err").find("cannot run corvane"), std::string::npos);
}

}  // namespace
