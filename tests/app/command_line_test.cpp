// What each option sets, read in-process (the program-level cases run on a
// sandbox device in options_test).
#include "app/command_line.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/state.h"

namespace {

// Copies of the globals after one run, taken because the next parse() resets them; a test can hold
// several results side by side.
struct Parsed {
    int status;
    RunFlags flags;
    int32_t op, pipe;
    bool no_verify;
    std::string reqid;
};

// Runs parse_options on the words as a shell would hand them over. The options land partly in
// p.flags and partly in process-wide globals, so those get known start values first; otherwise a
// value set by one case would still show in the next.
Parsed parse(std::vector<std::string> words) {
    g_op = 0;
    g_output_pipe = 1;
    g_no_verify = false;
    g_reqid = "";
    optind = 0;  // full getopt reset between runs
    words.insert(words.begin(), "corvane");
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not change from here on. The
    // program name is inserted earlier for that reason, and argc leaves out the closing null.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Parsed p{};
    p.status = parse_options(static_cast<int>(words.size()), argv.data(), p.flags);
    p.op = g_op;
    p.pipe = g_output_pipe;
    p.no_verify = g_no_verify;
    p.reqid = g_reqid;
    return p;
}

TEST(CommandLine, ModesAndTheLastModeOptionWins) {
    struct Case {
        std::vector<std::string> args;
        int32_t op;
        bool check_only, repair;
    } cases[] = {
        {{}, 0, true, false},           {{"-u"}, 1, false, false}, {{"-f"}, 2, false, true},
        {{"-f", "-u"}, 1, false, true},  // repair still runs, g_op says update
        {{"-u", "-f"}, 2, false, true}, {{"-uf"}, 2, false, true},
    };
    // check_only stays true just when neither -u nor -f was given. Repair sticks once -f is seen,
    // while g_op follows the later of the two.
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, kContinueRun);
        EXPECT_EQ(p.op, c.op) << testing::PrintToString(c.args);
        EXPECT_EQ(p.flags.check_only, c.check_only) << testing::PrintToString(c.args);
        EXPECT_EQ(p.flags.repair, c.repair) << testing::PrintToString(c.args);
    }
}

TEST(CommandLine, ValuesAndSwitches) {
    Parsed p = parse({"-r", "req \"1\"", "-p", "7", "-n", "-L", "-T", "-H"});
    EXPECT_EQ(p.status, kContinueRun);
    EXPECT_EQ(p.reqid, "req \"1\"");
    EXPECT_EQ(p.pipe, 7);
    EXPECT_TRUE(p.no_verify);
    EXPECT_TRUE(p.flags.no_self_update);
    EXPECT_TRUE(p.flags.test_service);
    EXPECT_TRUE(p.flags.hotfix_service);
    EXPECT_TRUE(p.flags.check_only);
    // A later -r replaces the copy (and, under LeakSanitizer, frees nothing
    // twice and loses nothing).
    EXPECT_EQ(parse({"-r", "first", "-r", "second"}).reqid, "second");

    // A request id that is not UTF-8 ends the run where getopt meets it.
    struct Utf8Case {
        const char* id;
        bool ok;
    } ids[] = {
        {"plain", true},        {"\xc3\xa9", true},         {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
        {"\x01", true},          {"\xff", false},            {"a\xc3", false},         {"\xc0\xaf", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\x80", false},
    };
    for (const auto& c : ids) {
        EXPECT_EQ(parse({"-u", "-r", c.id}).status, c.ok ? kContinueRun : 1) << testing::PrintToString(c.id);
        EXPECT_EQ(parse({"-V", "-r", c.id}).status, 0);
    }

    // Not a number: descriptor 0, no further check.
    EXPECT_EQ(parse({"-p", "abc"}).pipe, 0);
    EXPECT_EQ(parse({"-p", "12x"}).pipe, 12);
    EXPECT_EQ(parse({"-pabc"}).pipe, 0);
}

TEST(CommandLine, EndingOptions) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-u", "-V", "-f"}).status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1.0.13\n");
    // A second parse is needed to look at the globals; had -f been read, op would be 2.
    Parsed p = parse({"-u", "-V", "-f"});
    EXPECT_EQ(p.op, 1) << "options after -V are not parsed";
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"-u", "-r"}).status, 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid option: -r\n"), std::string::npos);
}

}  // namespace
