// The command line, marker files and the run lock, run as the real program
// on a sandbox device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/run_control.h"
#include "sandbox/sandbox.h"

namespace {

// A run that gets past start-up asks for the update-config; with no update
// service in the device it ends with the download failure's record.
const char kReachedRun[] = "\"errno\":2031616,\"result\":\"fail\"";

// A device per test: a failing set-up then fails the test instead of
// skipping it.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { dev_ = std::make_unique<sandbox::Device>(); }
    std::unique_ptr<sandbox::Device> dev_;
};

TEST_F(ProgramTest, RootIsCheckedBeforeAnything) {
    for (const char* args : {"-V", "-u", "-R", "-x"}) {
        auto r = dev_->run(std::string("corvane ") + args, "nobody");
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out, "Please run as root.\n") << args;
    }
    EXPECT_TRUE(dev_->reboots().empty());
}

TEST_F(ProgramTest, VersionEndsParsingWhereItStands) {
    struct Case {
        const char* args;
        int status;
        const char* out;
    } cases[] = {
        {"-V", 0, "1.0.13\n"},    {"-V -u", 0, "1.0.13\n"}, {"-u -V", 0, "1.0.13\n"},
        {"-V -x", 0, "1.0.13\n"}, {"-x -V", 1, ""},
    };
    for (const auto& c : cases) {
        auto r = dev_->run(std::string("corvane ") + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
}

TEST_F(ProgramTest, BadOptionsNameTheLastWordConsumed) {
    // -h and --help alone add a usage summary; every other bad word keeps
    // the parser's line and the program's.
    struct Case {
        const char* args;
        const char* named;
        bool usage;
    } cases[] = {
        {"-r", "invalid option: -r\n", false},
        {"-u -p", "invalid option: -p\n", false},
        {"-x", "invalid option: -x\n", false},
        {"-n -Z -u", "invalid option: -Z\n", false},
        {"-h", "invalid option: -h\n", true},
        {"-u -h", "invalid option: -h\n", true},
        {"--help", "invalid option: corvane\n", true},
        {"-u --help", "invalid option: -u\n", true},
        {"--bogus", "invalid option: corvane\n", false},
        {"-u -r $(printf '\\377') -p 1", "invalid request id: not UTF-8 text\n", false},
    };
    for (const auto& c : cases) {
        auto r = dev_->run(std::string("corvane ") + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(r.err.find("usage: corvane [-LTnH]") != std::string::npos, c.usage)
            << c.args << ": " << r.err;
        EXPECT_EQ(r.out.find(kReachedRun), std::string::npos) << c.args;
    }
    EXPECT_EQ(dev_->run("corvane --help", "nobody").out, "Please run as root.\n");
}

TEST_F(ProgramTest, RunsThatGetPastStartUpReachTheUpdateRun) {
    // A -p that is no number sends the records to descriptor 0.
    for (const char* args :
         {"", "-u", "-f", "-f -u", "-u -f", "-r id -p 1 -n -L -T -H", "-p abc 0>/tmp/fd0"}) {
        auto r = dev_->run(std::string("rm -f /tmp/fd0; corvane ") + args +
                           "; s=$?; cat /tmp/fd0 2>/dev/null; exit $s");
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.out.find(kReachedRun), std::string::npos) << args << ": " << r.out << r.err;
    }
}

TEST_F(ProgramTest, LockHeldByAnotherInstance) {
    // The holder prints its pid once it holds the lock.
    auto holder =
        dev_->run(std::string("(") + LOCK_HOLDER +
                  " > /run/holder.pid &) ; i=0; until grep -qs . /run/holder.pid || [ $i -ge 1500 ]; "
                  "do sleep 0.02; i=$((i+1)); done; cat /run/holder.pid");
    ASSERT_EQ(holder.status, 0);
    std::string pid = holder.out.substr(0, holder.out.find('\n'));
    ASSERT_FALSE(pid.empty());
    for (const char* args : {"-u", "-f"}) {
        auto r = dev_->run(std::string("corvane ") + args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out, "corvane has been run, pid = " + pid + ".\n") << args;
    }
    // A check run never takes the lock.
    auto check = dev_->run("corvane");
    EXPECT_NE(check.out.find(kReachedRun), std::string::npos) << check.out;
    dev_->run("kill " + pid);
}

TEST_F(ProgramTest, LockFileHoldsOnlyTheLastPid) {
    dev_->write("/run/vark_corvane.pid", "123456789012\n", 0644);
    auto r = dev_->run("sh -c 'echo $$; exec corvane -u'");
    std::string pid = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(dev_->read("/run/vark_corvane.pid"), pid);
    EXPECT_EQ(dev_->run("stat -c %a /run/vark_corvane.pid").out, "644\n");
    dev_->run("rm -f /run/vark_corvane.pid");
    dev_->run("corvane -f");
    EXPECT_EQ(dev_->run("stat -c %a /run/vark_corvane.pid").out, "600\n");
}

TEST_F(ProgramTest, UnopenableLockFile) {
    dev_->run("rm -f /run/vark_corvane.pid && mkdir /run/vark_corvane.pid");
    auto r = dev_->run("corvane -u");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "open file /run/vark_corvane.pid failed !\n");
    dev_->run("rmdir /run/vark_corvane.pid");
}

// Marker files count only when the entry itself is owned by root.
TEST(Markers, OwnerOfTheEntryItself) {
    char tmpl[] = "/tmp/corvane-marker.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    std::string root_file = d + "/root", user_file = d + "/user", user_link = d + "/link",
                root_link = d + "/rlink";
    ASSERT_EQ(system(("touch " + root_file + " " + user_file).c_str()), 0);
    ASSERT_EQ(chown(user_file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(root_file.c_str(), user_link.c_str()), 0);
    ASSERT_EQ(lchown(user_link.c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(user_file.c_str(), root_link.c_str()), 0);
    EXPECT_TRUE(exists_and_owner_is_root(root_file.c_str()));
    EXPECT_FALSE(exists_and_owner_is_root(user_file.c_str()));
    EXPECT_FALSE(exists_and_owner_is_root(user_link.c_str()));
    EXPECT_TRUE(exists_and_owner_is_root(root_link.c_str()));
    EXPECT_FALSE(exists_and_owner_is_root((d + "/missing").c_str()));
    ASSERT_EQ(system(("rm -rf " + d).c_str()), 0);
}

}  // namespace
