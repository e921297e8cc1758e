// corvane-watch: the record reader and the view on recorded streams, its
// terminal output replayed in tmux, and the program itself in a device with
// a recording played back in corvane's place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"
#include "sandbox/world.h"
#include "settings.h"
#include "tools/corvane-watch/catalogue.h"
#include "tools/corvane-watch/record_reader.h"
#include "tools/corvane-watch/view.h"

namespace {

// The meaning of 37136 as the watcher gives it.
const std::string kDigestMeaning =
    "a downloaded file's digest does not match the update-config, or the service answered with an error page "
    "(missing file; signature refused: CDN key or clock)";

// Reads in binary so that the byte offsets the tests compare stay those of the file. A fixture
// that cannot be opened comes back as an empty string rather than an error, and shows up as a
// wrong record count or a "result: none" line in the test that uses it.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(CORVANE_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Feeds s in pieces of at most chunk bytes, the last one shorter, then calls finish(), which is
// what turns a stream cut off inside a record into an error. chunk must not be 0 unless s is
// empty, or the loop never ends. Feeding goes on after a fault, so the reader has to keep its
// first error and add no more records. The caller owns the reader and asks it for failed() and
// error() afterwards.
std::vector<watch::Record> decode_all(const std::string& s, size_t chunk, watch::RecordReader& r) {
    std::vector<watch::Record> recs;
    for (size_t i = 0; i < s.size(); i += chunk) r.feed(s.data() + i, std::min(chunk, s.size() - i), recs);
    r.finish();
    return recs;
}

TEST(WatchReader, RecordsAreTheSameInAnyChunking) {
    const std::string s = fixture("update-reboot.stream");
    watch::RecordReader whole;
    // One piece holding the whole stream gives the reference that the smaller pieces are compared
    // with.
    auto expected = decode_all(s, s.size(), whole);
    ASSERT_FALSE(whole.failed()) << whole.error();
    ASSERT_EQ(expected.size(), 18u);
    // An offset is that of the record's first length digit, not of its text. This first text is 33
    // bytes long, so the stream begins "33," and the text itself starts at byte 3, yet the offset
    // is 0.
    EXPECT_EQ(expected[0].offset, 0u);
    EXPECT_EQ(expected[0].text, R"({"step":"preUpdate","reqid":"r1"})");
    // Pieces of one byte split every length, comma and text; the other sizes cut records at
    // changing places and can put the end of one record and the start of the next into the same
    // piece.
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

// One broken stream and what the reader must make of it: the records before the fault are still
// delivered, and the error text is compared whole.
struct Malformed {
    std::string stream;
    size_t records;  // complete records before the fault
    std::string error;
};

TEST(WatchReader, MalformedStreamsNameTheByteOffset) {
    // A wrong character is reported at its own byte, a bad length or a cut-off record at the
    // record's first byte. In "2,{}3x" the first record fills bytes 0 to 3, the 3 is byte 4 and
    // the x byte 5, so the error says 5. In "2,{}10,{"a":" the second record starts at byte 4 and
    // has 5 of its 10 bytes, so the error says 4.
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
        // One byte at a time, so a fault has to be found without looking ahead, and bytes that
        // follow it must not change the message.
        auto recs = decode_all(c.stream, 1, r);
        EXPECT_TRUE(r.failed()) << c.stream;
        EXPECT_EQ(recs.size(), c.records) << c.stream;
        EXPECT_EQ(r.error(), c.error) << c.stream;
    }
}

// Runs a well-formed stream through reader and view and returns what the view wrote, as if corvane
// had exited with status 0 and printed no diagnostic. A record the view refuses ends the loop; its
// message reaches the caller through error, when that is given.
std::string show(const std::string& stream, watch::Mode mode, bool check_mode, std::string* error = nullptr) {
    watch::RecordReader r;
    auto recs = decode_all(stream, stream.size(), r);
    // EXPECT and not ASSERT, because gtest's fatal assertions can be used only in functions that
    // return void.
    EXPECT_FALSE(r.failed()) << r.error();
    watch::View view(mode, check_mode);
    std::string out, err;
    for (const auto& rec : recs)
        if (!view.record(rec, out, err)) break;
    // The result line is written here and not when its record arrives, so leaving this call out
    // would lose the last line the tests expect.
    view.finish("", 0, out);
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

// Frames a text as the stream does: its length in bytes, a comma, the text. rec("{}") gives
// "2,{}".
std::string rec(const std::string& text) { return std::to_string(text.size()) + "," + text; }

// The view has to remember the last percent it printed for a package: the second 0 adds nothing,
// the 100 does. The stream holds no result record, so the closing line reports that, with the
// status 0 that show() passes.
TEST(WatchView, RepeatedDownloadPercentIsOneLine) {
    const std::string s = rec(R"({"step":"download","packageName":"a","percent":0,"reqid":""})") +
                          rec(R"({"step":"download","packageName":"a","percent":0,"reqid":""})") +
                          rec(R"({"step":"download","packageName":"a","percent":100,"reqid":""})");
    EXPECT_EQ(show(s, watch::Mode::kLines, false),
              "a: download 0%\na: download 100%\n"
              "result: none: corvane exited with status 0 before it sent a result\n");
}

// The code is printed in decimal and hexadecimal, then the package, then the meaning. 37136 is
// 0x9110, since 9 * 4096 + 272 = 37136.
TEST(WatchView, FailuresCarryTheMeaningTheStreamDecides) {
    EXPECT_EQ(show(fixture("digest-fail.stream"), watch::Mode::kLines, false),
              "vark: download 0%\nvark: download 100%\nvark: verify\n"
              "result: failed: error 37136 (0x9110), vark: " +
                  kDigestMeaning + "\n");
    // The planner names the package; the failed plan that follows is the
    // same failure, and one result says it, in a check run too.
    const std::string plan =
        "result: failed: error 2031620 (0x1F0004), app-b: the package cannot be installed because its "
        "dependencies are missing\n";
    EXPECT_EQ(show(fixture("plan-fail.stream"), watch::Mode::kLines, false), plan);
    // In a check run the second record looks like a check document with an empty package list. Its
    // failure must win over "no updates available", and since it names no package it must not
    // replace the app-b result either.
    EXPECT_EQ(show(rec(R"({"packageName":"app-b","errno":2031620,"result":"fail","reqid":""})") +
                       rec(R"({"reqid":"","packages":[],"result":"fail","errno":2031620})"),
                   watch::Mode::kLines, true),
              plan);
}

TEST(WatchView, CheckDocumentListsTheUpdates) {
    EXPECT_EQ(show(fixture("check.stream"), watch::Mode::kLines, true),
              "update: kernel linux-image 6.1.1 -> 6.1.2\n"
              "update: app-a 1.0 -> 2.0\n"
              "update: app-c (not installed) -> 1.0\n"
              "result: 3 update(s) available\n");
    // The text is exactly 17 bytes long. A success without any "packages" member counts as no
    // updates.
    EXPECT_EQ(show("17,{\"result\":\"succ\"}", watch::Mode::kLines, true), "result: no updates available\n");
}

TEST(WatchView, JsonModeIsOneRecordALine) {
    // The added record has a line break inside its 8 bytes. The view has to write the JSON anew
    // without it, or one record would take two lines. In this mode finish() adds no result line,
    // so the output stays pure JSON.
    std::string out = show(fixture("plan-fail.stream") + "8,{\"a\":\n1}", watch::Mode::kJson, false);
    EXPECT_EQ(out,
              "{\"packageName\":\"app-b\",\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}\n"
              "{\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}\n"
              "{\"a\":1}\n");
}

TEST(WatchView, RecordThatIsNotAnObjectIsMalformed) {
    std::string error;
    // The reader checks the framing alone and passes "[1,2]" on; it is the view that refuses it.
    // The first record takes bytes 0 to 3, so the refused one is reported at byte 4, in the same
    // wording as the reader's own errors.
    std::string out = show("2,{}5,[1,2]", watch::Mode::kLines, false, &error);
    EXPECT_EQ(error, "malformed record stream at byte 4: the record is not a JSON object");
}

// The bytes the view writes for a terminal, replayed into a real terminal
// (tmux) of a given width; what it shows at the end is compared with what a
// person must see. Diagnostics wider than the terminal wrap over rows that
// held bars; the result comes last, below the bars.
std::string tmux_screen(const std::string& bytes, int width, int height) {
    // A writable array, because mkdtemp puts the final name into it. The fresh directory also
    // holds the tmux socket, so each call talks to its own server and leaves a developer's running
    // sessions alone.
    char tmpl[] = "/tmp/watch-screen-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    const std::string dir = tmpl;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // cat reads them in the pane.
    std::ofstream(dir + "/bytes", std::ios::binary) << bytes;
    const std::string tmux = "tmux -f /dev/null -S " + dir + "/socket ";
    // The pane signals once everything is written; wait-for remembers a
    // signal that comes before the waiter.
    std::string cmd = tmux + "new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) +
                      " \"cat " + dir + "/bytes; " + tmux + "wait-for -S shown; sleep 600\" && " + tmux +
                      "wait-for shown && " + tmux + "capture-pane -p -S -1000 >" + dir + "/screen; " + tmux +
                      "kill-server";
    // The sleep keeps the pane alive after cat ends; without it there might be nothing left to
    // capture. The semicolon before kill-server makes that run even when an earlier step failed,
    // and its status is the one st receives. The capture reaches up to 1000 lines back, so rows
    // that scrolled off the top are compared too.
    int st = system(cmd.c_str());
    std::ifstream in(dir + "/screen");
    std::string screen, line;
    // Trailing blanks are cut from each row and empty rows from the bottom, as the unused part of
    // the screen says nothing. A row of blanks alone becomes empty: find_last_not_of gives npos,
    // and npos + 1 is 0. Empty rows between others stay and would fail the comparison.
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const auto& l : lines) screen += l + "\n";
    // The removal comes first in the condition, so the directory goes away even when tmux failed.
    // The failure text is returned as if it were the screen, which makes the caller's comparison
    // print it.
    if (system(("rm -rf " + dir).c_str()) != 0 || st != 0) return "tmux failed: " + std::to_string(st);
    return screen;
}

// text as a terminal of width columns shows it: wrapped, each row without
// its trailing blanks.
std::string rows(const std::string& text, int width) {
    // At width 80 the 119 characters of "  | " and the symlink line become rows of 80 and 39. The
    // first ends in the blank before "->", which is trimmed here as tmux_screen trims it. Columns
    // are counted as bytes, so the text must be plain ASCII.
    std::string shown;
    for (size_t at = 0; at < text.size(); at += static_cast<size_t>(width)) {
        std::string row = text.substr(at, static_cast<size_t>(width));
        shown += row.substr(0, row.find_last_not_of(' ') + 1) + "\n";
    }
    return shown;
}

TEST(WatchView, TerminalScreenAtEachWidth) {
    const std::string wide =
        "Created symlink /etc/systemd/system/multi-user.target.wants/corvane.service -> "
        "/etc/systemd/system/corvane.service.";
    watch::RecordReader reader;
    const std::string stream = fixture("update-reboot.stream");
    auto recs = decode_all(stream, stream.size(), reader);
    ASSERT_EQ(recs.size(), 18u);
    auto bars = [](int width, const std::string& total) {
        // Label 24 columns, the bar what the width leaves.
        const int bar = width - 44;
        auto row = [&](std::string name, const std::string& state) {
            // Pads a short name with blanks to 24 columns; a longer one would be cut.
            name.resize(24, ' ');
            std::string r = name + " [" + std::string(bar, '#') + "] 100% " + state;
            return r.substr(0, r.find_last_not_of(' ') + 1) + "\n";
        };
        return row("app-a", "done") + row("app-b", "done") + row("total", total);
    };
    for (int width : {80, 100}) {
        SCOPED_TRACE(width);
        watch::View view(watch::Mode::kBars, false, width);
        std::string out, err;
        for (size_t i = 0; i < recs.size(); ++i) {
            ASSERT_TRUE(view.record(recs[i], out, err)) << err;
            // Diagnostics while the bars are up: after app-a's install step
            // and after the last total.
            if (i == 5 || i == 15) view.diagnostic(wide, out);
        }
        // Comes after the result record but before finish(), so it must still appear above the
        // bars and the result.
        view.diagnostic("written after the result record", out);
        view.finish("", 0, out);
        // The wide line wraps at the terminal's width, onto rows that are
        // empty.
        const std::string wrapped = rows("  | " + wide, width);
        // Lines that are not bars pile up above in the order they came, and each bar is seen once,
        // in its last state. At both widths this makes 11 rows, which fit the screen's 12, so
        // nothing has to scroll.
        EXPECT_EQ(tmux_screen(out, width, 12), "script: preupdate\n" + wrapped + wrapped +
                                                   "script: postupdate\n" +
                                                   "  | written after the result record\n" + bars(width, "") +
                                                   "result: success; the device restarts now\n");
    }

    // A failure: its result and corvane's last diagnostic, wider than the
    // terminal, below the bars.
    const std::string fail = fixture("digest-fail.stream");
    watch::RecordReader r2;
    auto frecs = decode_all(fail, fail.size(), r2);
    watch::View view(watch::Mode::kBars, false, 80);
    std::string out, err;
    for (const auto& rec : frecs) ASSERT_TRUE(view.record(rec, out, err)) << err;
    // 102 characters, so it wraps both behind "  | " (106) and behind "corvane's last diagnostic:
    // " (129).
    const std::string last = "vark-update[41]: failed to update 'vark'. " + std::string(60, 'x');
    view.diagnostic(last, out);
    // The same line goes to diagnostic() and to finish(): once above the bars as it arrives, and
    // once more below the result, because the run failed.
    view.finish(last, 1, out);
    const std::string result = "result: failed: error 37136 (0x9110), vark: " + kDigestMeaning;
    const std::string shown = "corvane's last diagnostic: " + last;
    // The failed package keeps its full bar and 100%, since its download was complete; the state
    // alone tells of the failure. No total row is expected for this stream.
    std::string vark = "vark" + std::string(20, ' ') + " [" + std::string(36, '#') + "] 100% failed\n";
    EXPECT_EQ(tmux_screen(out, 80, 12), rows("  | " + last, 80) + vark + rows(result, 80) + rows(shown, 80));
}

// A null package stands for a failure that names none. meanings is compared as a whole, so the
// order of several meanings counts.
struct MeaningCase {
    uint32_t code;
    const char* package;
    watch::FailContext ctx;
    std::vector<std::string> meanings;
};

TEST(WatchCatalogue, OneCodeSeveralMeanings) {
    const std::string digest =
        "an expected digest in the update-config is not 16 to 64 hexadecimal characters long";
    // The same code is told apart by the package, by the context flags and by whether a package is
    // named at all. 0x1F0004 for "fixapt" speaks of its missing url with an empty context, but of
    // the digest once the second flag is set; for "app" the first flag does that. 0x1000 has one
    // meaning for "kernel" and three without a package.
    const std::vector<MeaningCase> cases = {
        {0x1F0004, "fixapt", {}, {"repair mode: the \"fixapt\" entry has no text \"url\""}},
        {0x1F0004, "fixapt", {false, true, false}, {digest}},
        {0x1F0004, "kernel", {}, {"the \"kernel\" entry lacks a text \"version\", \"url\" or \"sign\""}},
        {0x1F0004, "app", {true, false, false}, {digest}},
        {0x1F0004, "app", {}, {"the package cannot be installed because its dependencies are missing"}},
        {0x1F0004,
         nullptr,
         {},
         {"the update-config failed its signature check or is not readable JSON, or it has expired, or is "
          "older than one this device accepted, or the service answered with an error page (missing file; "
          "signature refused: CDN key or clock)",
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

// The watcher as a program, in a device (it writes its history under
// /var/log): a recording played back by a stand-in named corvane first on
// PATH, which also shows what arguments it was given.
kit::World world;

// The tests share one device: SetUp asks for it before each test, TearDownTestSuite stops it after
// the last. What a test leaves in the device is therefore seen by the next one unless SetUp
// removes it.
class WatchProgram : public ::testing::Test {
protected:
    static void TearDownTestSuite() { world.stop(); }
    void SetUp() override {
        ASSERT_TRUE(world.ensure(kit::Recipe().device_only()));
        dev().run(std::string("rm -rf /root/bin /root/started /root/release ") + settings::kWatchHistoryDir);
    }

    // The stand-in writes file to the descriptor after the last -p, then
    // more_bytes of filler when asked, runs then (a shell line), prints a
    // diagnostic line and exits with status.
    static void player(const std::string& file, int status, long more_bytes = 0, const std::string& then = "",
                       const std::string& last = "the stand-in's last line") {
        // The loop remembers the previous argument, so the word after the last -p ends up in fd.
        // The outer quotes put its number in before eval parses the redirection. The "args:" line
        // goes to standard output, which the watcher treats as diagnostics; the records go to the
        // descriptor alone.
        std::string s =
            "#!/bin/sh\n"
            "for a; do case $prev in -p) fd=$a;; esac; prev=$a; done\n"
            "echo $$ >/root/player.pid\n"
            "echo \"args: $*\"\n"
            "eval \"cat '" +
            file + "' >&$fd\"\n";
        if (more_bytes) s += "eval \"head -c " + std::to_string(more_bytes) + " /dev/zero >&$fd\"\n";
        // then is pasted in as shell code, and last stands inside double quotes, where $ and
        // backquotes would be expanded. Whatever then returns, the script ends with the given
        // status.
        s += then + "\necho \"" + last + "\"\nexit " + std::to_string(status) + "\n";
        dev().write("/root/bin/corvane", s, 0755);
    }

    static sandbox::Result run(const std::string& args, const std::string& redirect = "") {
        return dev().run("PATH=/root/bin:$PATH " + std::string(WATCH_BIN) + " " + args + " " + redirect);
    }
    // The history's lines, parsed.
    static std::vector<std::string> history() {
        // The elements are the raw lines, one JSON text per run. With no history file, cat prints
        // nothing to standard output and the list is empty.
        std::vector<std::string> lines;
        std::istringstream in(dev().run(std::string("cat ") + settings::kWatchHistoryFile).out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    // Valid once ensure() in SetUp has succeeded.
    static kit::Device& dev() { return *world.dev; }
};

TEST_F(WatchProgram, ShowsTheRunWithTheResultLastAndExitsWithItsStatus) {
    const std::string digest = "result: failed: error 37136 (0x9110), vark: " + kDigestMeaning + "\n";
    struct Case {
        const char* title;
        std::string stream;
        int status;
        std::string then;  // the stand-in's shell line after the records
        std::string args;
        std::string tail;  // how standard output and error together end
    } cases[] = {
        {.title = "a failure shows corvane's last diagnostic",
         .stream = "digest-fail.stream",
         .status = 1,
         .then = "",
         .args = "-- -u -r abc",
         .tail = digest + "corvane's last diagnostic: the stand-in's last line\n"},
        {.title = "diagnostics after the result record still come before it",
         .stream = "update-reboot.stream",
         .status = 0,
         .then = "echo one more line",
         .args = "-u",
         .tail = "the stand-in's last line\nresult: success; the device restarts now\n"},
        {.title = "no result record at all",
         .stream = "/dev/null",
         .status = 1,
         .then = "",
         .args = "-u",
         .tail = "result: none: corvane exited with status 1 before it sent a result\n"
                 "corvane's last diagnostic: the stand-in's last line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A name that starts with a slash is taken as it is. /dev/null thus gives a run that sends
        // no records.
        player(c.stream[0] == '/' ? c.stream : std::string(CORVANE_FIXTURES) + "/" + c.stream, c.status, 0,
               c.then);
        sandbox::Result r = run(c.args, "2>&1");
        EXPECT_EQ(r.status, c.status);
        // Must be fatal: with output shorter than the tail, the unsigned subtraction below would
        // wrap around and substr would throw.
        ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
        // The first and the last occurrence are the same, so the result is printed once and not
        // repeated.
        EXPECT_EQ(r.out.find("result:"), r.out.rfind("result:")) << r.out;
    }
    // corvane's own lines reach standard error; the pipe is named last.
    player(std::string(CORVANE_FIXTURES) + "/digest-fail.stream", 1);
    sandbox::Result r = run("-- -u -r abc");
    // The "--" ends the watcher's own options and is not handed on; the pipe's -p follows the
    // caller's arguments.
    EXPECT_NE(r.err.find("args: -u -r abc -p "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("args:"), std::string::npos) << r.out;

    player(std::string(CORVANE_FIXTURES) + "/plan-fail.stream", 0);
    r = run("--json -u");
    // The records tell of a failure, but the exit status is corvane's own, here 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"packageName\":\"app-b\",\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}\n"
              "{\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"\"}\n");
}

TEST_F(WatchProgram, OnATerminalDiagnosticsGoWhereStandardErrorGoes) {
    player(std::string(CORVANE_FIXTURES) + "/update-reboot.stream", 0);
    // script(1) gives the watcher a terminal.
    auto on_terminal = [](const std::string& redirect) {
        // With -e script exits with the command's status, and /dev/null takes the typescript. The
        // redirect is inside the quoted command, so it applies to the watcher and not to script
        // itself.
        return dev().run(
            "script -qec " +
            sandbox::shell_quote("PATH=/root/bin:$PATH " + std::string(WATCH_BIN) + " -u " + redirect) +
            " /dev/null");
    };
    sandbox::Result r = on_terminal("2>/root/diag");
    EXPECT_EQ(r.status, 0);
    // An escape sequence shows that the watcher drew for a terminal instead of writing plain
    // lines.
    EXPECT_NE(r.out.find("\x1b["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result: success; the device restarts now"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("the stand-in's last line"), std::string::npos) << r.out;
    std::string diag = dev().read("/root/diag");
    // rfind with position 0 tests that the text starts this way. A file receiving standard error
    // gets the "  | " lines but, as checked below, no escape sequences, even while standard output
    // is a terminal.
    EXPECT_EQ(diag.rfind("  | args: -u -p ", 0), 0u) << diag;
    EXPECT_NE(diag.find("\n  | the stand-in's last line\n"), std::string::npos) << diag;
    EXPECT_EQ(diag.find('\x1b'), std::string::npos) << diag;

    r = on_terminal("");
    EXPECT_NE(r.out.find("  | the stand-in's last line"), std::string::npos) << r.out;
}

TEST_F(WatchProgram, MalformedStreamIsRefusedAndStillDrained) {
    // Four MiB after the fault: a watcher that stopped reading would leave
    // the player blocked on a full pipe, and the run would never end.
    dev().write("/root/bad.stream", "2,{}x");
    player("/root/bad.stream", 0, 4L << 20);
    sandbox::Result r = run("-u");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("corvane-watch: malformed record stream at byte 4: expected a length digit"),
              std::string::npos)
        << r.err;

    player("/root/bad.stream", 3);
    // When corvane itself fails, its status is kept and not replaced by the 1 for the malformed
    // stream.
    EXPECT_EQ(run("-u").status, 3);
}

TEST_F(WatchProgram, MissingProgramAndBadOptions) {
    sandbox::Result r = run("--bogus");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option --bogus"), std::string::npos);
    // The watcher is started by its own path, so the useless PATH hits just its search for
    // corvane. 127 is what a shell gives for a command it cannot find.
    r = dev().run(std::string("PATH=/nonexistent ") + WATCH_BIN + " -u");
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("cannot run corvane"), std::string::npos);
}

TEST_F(WatchProgram, HistoryKeepsEachRunAndLastShowsTheLatest) {
    sandbox::Result r = run("--last");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("last run through corvane-watch: none recorded (") +
                         settings::kWatchHistoryFile + " does not exist)\n");

    player(std::string(CORVANE_FIXTURES) + "/check.stream", 0);
    // Made under a strict umask, the file is still everyone's to read.
    ASSERT_EQ(
        dev().run("umask 077; PATH=/root/bin:$PATH " + std::string(WATCH_BIN) + " -r 'check one'").status, 0);
    player(std::string(CORVANE_FIXTURES) + "/digest-fail.stream", 1);
    ASSERT_EQ(run("--json -u").status, 1);
    std::vector<std::string> lines = history();
    ASSERT_EQ(lines.size(), 2u);
    // args holds what the caller meant for corvane: neither the watcher's own --json nor the -p it
    // adds is kept. The second run printed JSON, yet its outcome is recorded as the sentence the
    // other modes show.
    struct Want {
        const char* args;
        const char* result;
        int status;
        std::string outcome;
    } want[] = {
        {R"(["-r","check one"])", "succ", 0, "3 update(s) available"},
        {R"(["-u"])", "fail", 1, "failed: error 37136 (0x9110), vark: " + kDigestMeaning},
    };
    for (size_t i = 0; i < 2; ++i) {
        yyjson_doc* d = yyjson_read(lines[i].data(), lines[i].size(), 0);
        ASSERT_TRUE(d) << lines[i];
        yyjson_val* root = yyjson_doc_get_root(d);
        // yyjson_val_write returns memory that the caller must free, while root and the strings
        // read below belong to d and are gone after yyjson_doc_free.
        char* args = yyjson_val_write(yyjson_obj_get(root, "args"), 0, nullptr);
        EXPECT_STREQ(args, want[i].args);
        free(args);
        EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "result")), want[i].result);
        EXPECT_EQ(yyjson_get_int(yyjson_obj_get(root, "status")), want[i].status);
        EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "outcome")), want[i].outcome.c_str());
        // yyjson_get_uint gives 0 for a missing member as well, so a successful run may leave
        // errno out.
        EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "errno")), i == 1 ? 37136u : 0u);
        const char* start = yyjson_get_str(yyjson_obj_get(root, "start"));
        // Twenty characters with a final Z fit a UTC time written as YYYY-MM-DDThh:mm:ssZ.
        EXPECT_TRUE(start && strlen(start) == 20 && start[19] == 'Z') << lines[i];
        EXPECT_TRUE(yyjson_is_num(yyjson_obj_get(root, "seconds")));
        yyjson_doc_free(d);
    }
    EXPECT_EQ(dev().run(std::string("stat -c '%a %U' ") + settings::kWatchHistoryFile).out, "644 root\n");

    player(std::string(CORVANE_FIXTURES) + "/check.stream", 0);
    // The shell turns this into the single argument it's. --last must quote it again, so that the
    // command it prints can be pasted into a shell.
    run("-r 'it'\\''s'");
    r = run("--last");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("last run through corvane-watch: 20", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" UTC, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  command: corvane -r 'it'\\''s'\n  outcome: 3 update(s) available\n"
                         "  exit status: 0\n"),
              std::string::npos)
        << r.out;

    // A history that cannot be written changes nothing of the run.
    player(std::string(CORVANE_FIXTURES) + "/digest-fail.stream", 1);
    sandbox::Result before = run("-u");
    dev().run(std::string("rm -rf ") + settings::kWatchHistoryDir + " && touch " +
              settings::kWatchHistoryDir);
    sandbox::Result after = run("-u");
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.err, before.err);
}

TEST_F(WatchProgram, InterruptStopsOnlyTheWatching) {
    // The stand-in sends its records, says it has, and goes on until it is
    // released; the interrupt comes once it has started.
    player(std::string(CORVANE_FIXTURES) + "/digest-fail.stream", 0, 0,
           "touch /root/started; while [ ! -e /root/release ]; do sleep 0.05; done");
    // exec keeps the shell's process id, so the number written to watcher.pid is the watcher's.
    // The signal goes to that process alone, and the watcher runs in the foreground, so its status
    // becomes that of the whole command.
    sandbox::Result r = dev().run(
        "(while [ ! -e /root/started ]; do sleep 0.05; done; kill -INT $(cat /root/watcher.pid)) & "
        "sh -c 'echo $$ >/root/watcher.pid; PATH=/root/bin:$PATH exec " +
        std::string(WATCH_BIN) + " -u'");
    // 128 + 2, the shell's convention for a process ended by SIGINT.
    EXPECT_EQ(r.status, 130);
    std::string pid = dev().run("cat /root/player.pid").out;
    pid = pid.substr(0, pid.find('\n'));
    EXPECT_NE(
        r.out.find("corvane goes on in the background (pid " + pid + "); see journalctl -t vark-update\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("result:"), std::string::npos) << r.out;
    EXPECT_EQ(dev().run("kill -0 " + pid).status, 0);
    dev().run("touch /root/release");
    std::vector<std::string> lines = history();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"result\":\"interrupted\""), std::string::npos) << lines[0];
}

// The system going down (a restart corvane asked for) stops the watcher
// with SIGTERM before corvane exits: a result already sent is still shown
// and kept; before any result, only the watching stops, as at an interrupt.
TEST_F(WatchProgram, StoppedBySigtermShowsAResultAlreadySent) {
    const struct {
        const char* title;
        const char* stream;
        std::string shown;
        const char* kept;
    } cases[] = {
        {"after the result", "update-reboot.stream", "result: success; the device restarts now\n",
         "\"result\":\"succ\""},
        {"before any result", "/dev/null", "corvane goes on in the background (pid ",
         "\"result\":\"interrupted\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        SetUp();
        const std::string stream =
            c.stream[0] == '/' ? c.stream : std::string(CORVANE_FIXTURES) + "/" + c.stream;
        player(stream, 0, 0, "touch /root/started; while [ ! -e /root/release ]; do sleep 0.05; done");
        sandbox::Result r = dev().run(
            "(while [ ! -e /root/started ]; do sleep 0.05; done; kill -TERM $(cat /root/watcher.pid)) & "
            "sh -c 'echo $$ >/root/watcher.pid; PATH=/root/bin:$PATH exec " +
            std::string(WATCH_BIN) + " -u'");
        dev().run("touch /root/release");
        // 143, as SIGTERM is 15. It is the same in both cases: a result already sent changes what
        // is shown and kept, not the exit status.
        EXPECT_EQ(r.status, 128 + SIGTERM);
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
        std::vector<std::string> lines = history();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.kept), std::string::npos) << lines[0];
    }
}

}  // namespace
