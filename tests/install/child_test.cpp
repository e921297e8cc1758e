// forkexecvp and forkexecvp_dpkg in a sandbox device, through the install
// driver: exit statuses and their lines, the child's descriptors and
// environment, dpkg's error log, and the progress ticks while dpkg runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/records.h"
#include "sandbox/sandbox.h"
#include "sandbox/world.h"

namespace {

using sandbox::Device;

// Both paths are macros set by the build and go unquoted into shell lines, so they must hold no
// spaces or shell characters.
const std::string kDriver = INSTALL_DRIVER;
const std::string kProbe = CHILD_PROBE;
const std::string kRed = "\x1b[0;31m";
const std::string kReset = "\x1b[0m";

// status is the driver's own exit status; a child's result is the rc in the driver's outcome
// record.
struct DriverRun {
    int status = -1;
    std::string out, err;
    std::vector<std::string> records;
};

kit::World world;

class ChildTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { world.stop(); }
    void SetUp() override { ASSERT_TRUE(world.ensure(kit::Recipe().device_only())); }
    Device& dev() { return *world.dev; }

    // Runs the driver with args (a shell text) and its message pipe on
    // descriptor 3; env goes in front of it.
    DriverRun driver(const std::string& args, const std::string& env = "",
                     const std::string& rec = "/tmp/rec") {
        // The shell opens rec on descriptor 3 and truncates it before the driver starts, so the
        // file holds this run's records alone.
        DriverRun r;
        auto res = dev().run(env + " " + kDriver + " -p 3 " + args + " 3>" + rec);
        r.status = res.status;
        r.out = res.out;
        r.err = res.err;
        // A failed decode is reported with EXPECT, since ASSERT cannot be used in a function that
        // returns a value.
        auto d = records::decode(dev().read(rec));
        EXPECT_TRUE(d.ok) << d.error;
        r.records = d.texts;
        return r;
    }

    // Returns what follows prefix on the lines that start with it, in file order: "fd 0 /dev/null
    // r" with "fd " gives "0 /dev/null r". A last line without a newline counts too.
    std::vector<std::string> lines_of(const std::string& path, const std::string& prefix) {
        std::vector<std::string> v;
        std::string text = dev().read(path);
        size_t i = 0;
        while (i < text.size()) {
            size_t j = text.find('\n', i);
            if (j == std::string::npos) j = text.size();
            std::string line = text.substr(i, j - i);
            if (line.rfind(prefix, 0) == 0) v.push_back(line.substr(prefix.size()));
            i = j + 1;
        }
        return v;
    }
};

// Just the start of the record, since completed and ms follow and ms varies. The closing comma
// keeps rc 1 from matching rc 10.
std::string outcome(const std::string& step, int rc) {
    return "{\"driver\":\"" + step + "\",\"rc\":" + std::to_string(rc) + ",";
}

TEST_F(ChildTest, ExitStatusesAndTheirLines) {
    struct Case {
        const char* what;
        std::string args;  // driver options and one step
        int rc;
        std::string line;  // standard output
    };
    // In a step the first name is the file to run and the second is argv[0], hence "sh sh"; the
    // status line shows the file. The single quotes leave $$ to the inner shell, which then kills
    // itself. A program that cannot be started looks like one that exited with 1.
    const std::vector<Case> cases = {
        {"exit 0", "exec 0 sh sh -c 'exit 0'", 0, "[[ WEXITSTATUS: 0 sh ]]\n"},
        {"exit 3", "exec 0 sh sh -c 'exit 3'", 3, kRed + "[[ WEXITSTATUS: 3 sh ]]" + kReset + "\n"},
        {"killed by a signal", "exec 0 sh sh -c 'kill -9 $$'", -1, ""},
        {"no such program", "exec 0 /nonexistent/prog prog", 1,
         kRed + "[[ WEXITSTATUS: 1 /nonexistent/prog ]]" + kReset + "\n"},
        {"dpkg runner: exit 0", "dpkg 100 sh sh -c 'exit 0'", 0, "[[ WEXITSTATUS: 0 sh ]]\n"},
        {"dpkg runner: exit 3", "dpkg 100 sh sh -c 'exit 3'", 3,
         kRed + "[[ WEXITSTATUS: 3 sh ]]" + kReset + "\n"},
        {"dpkg runner: killed", "dpkg 100 sh sh -c 'kill -9 $$'", -1, ""},
        {"dpkg runner: no such program", "dpkg 100 no-such-program-x x", 1,
         kRed + "[[ WEXITSTATUS: 1 no-such-program-x ]]" + kReset + "\n"},
        {"wait fails: ECHILD", "-s exec 0 sh sh -c 'exit 0'", -1, kRed + "[[ ECHILD sh ]]" + kReset + "\n"},
        {"dpkg runner: ECHILD", "-s dpkg 100 sh sh -c 'sleep 0.3'", -1,
         kRed + "[[ ECHILD sh ]]" + kReset + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverRun r = driver(c.args);
        // The driver is expected to exit 0 even where the child failed or was killed.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.line);
        // One record means the outcome alone: the dpkg rows end too soon for a progress message.
        ASSERT_EQ(r.records.size(), 1u);
        const std::string step = c.args.find("dpkg ") != std::string::npos ? "dpkg" : "exec";
        EXPECT_EQ(r.records[0].rfind(outcome(step, c.rc), 0), 0u) << r.records[0];
    }
}

TEST_F(ChildTest, DescriptorsEnvironmentAndErrorLog) {
    // Compared as a whole list below, so an extra, missing or reordered entry fails, including the
    // PROBE_MARK set for the driver.
    const std::vector<std::string> dpkg_env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=/root",
        "USER=root",
        "PWD=/root",
        "DEBIAN_FRONTEND=noninteractive",
        "DEBCONF_NONINTERACTIVE_SEEN=true"};
    // The driver holds descriptors 3 (its message pipe), 4 and 7, none
    // close-on-exec, as descriptors a library leaves open would be.
    const std::string env = "env PROBE_MARK=1";
    const std::string extra = " 4</etc/hostname 7>/tmp/seven";

    {
        SCOPED_TRACE("forkexecvp, flags 0: /dev/null and nothing else, the updater's environment");
        DriverRun r = driver("exec 0 " + kProbe + " probe /tmp/p 3" + extra, env);
        ASSERT_EQ(r.status, 0) << r.err;
        // The list is exact. The probe leaves out the descriptor it reads the directory with, and
        // opens /tmp/p after the listing, so neither shows up here.
        EXPECT_EQ(lines_of("/tmp/p", "fd "),
                  (std::vector<std::string>{"0 /dev/null r", "1 /dev/null w", "2 /dev/null w"}));
        auto e = lines_of("/tmp/p", "env ");
        EXPECT_NE(std::find(e.begin(), e.end(), "PROBE_MARK=1"), e.end());
        EXPECT_EQ(lines_of("/tmp/p", "pipe "), std::vector<std::string>{"EBADF"});
        // SIGPIPE, ignored by the updater, stays ignored.
        auto ign = lines_of("/tmp/p", "sigign ");
        ASSERT_EQ(ign.size(), 1u);
        // Signal n is bit n - 1 of the hexadecimal mask, and SIGPIPE is 13, hence bit 12.
        EXPECT_TRUE(std::stoull(ign[0], nullptr, 16) & (1ull << 12)) << ign[0];
        ASSERT_EQ(r.records.size(), 1u);
    }
    {
        SCOPED_TRACE("forkexecvp, flags 16: every descriptor kept, the message pipe among them");
        DriverRun r = driver("exec 16 " + kProbe + " probe /tmp/p 3" + extra, env);
        ASSERT_EQ(r.status, 0) << r.err;
        auto fds = lines_of("/tmp/p", "fd ");
        // Looks for these three and ignores the rest, as the targets of 0, 1 and 2 are not fixed
        // by this test.
        for (const char* want : {"3 /tmp/rec w", "4 /etc/hostname r", "7 /tmp/seven w"})
            EXPECT_NE(std::find(fds.begin(), fds.end(), want), fds.end()) << want;
        EXPECT_EQ(lines_of("/tmp/p", "pipe "), std::vector<std::string>{"ok"});
        ASSERT_EQ(r.records.size(), 2u);
        // The probe wrote this straight into the inherited pipe as "16,{...}", 16 being the length
        // of the JSON text. It comes first because the driver adds its outcome after the child has
        // ended.
        EXPECT_EQ(r.records[0], "{\"probe\":\"pipe\"}");
    }
    {
        SCOPED_TRACE("forkexecvp_dpkg: the six entries alone, standard error appended to the log");
        // The earlier line tells appending from truncating: it must still stand before the probe's
        // output.
        dev().write("/var/log/dpkg.error.log", "earlier run\n");
        DriverRun r = driver("dpkg 100 " + kProbe + " probe /tmp/p 3" + extra, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of("/tmp/p", "env "), dpkg_env);
        EXPECT_EQ(lines_of("/tmp/p", "fd "), (std::vector<std::string>{"0 /dev/null r", "1 /dev/null w",
                                                                       "2 /var/log/dpkg.error.log wa"}));
        EXPECT_EQ(lines_of("/tmp/p", "pipe "), std::vector<std::string>{"EBADF"});
        EXPECT_EQ(dev().read("/var/log/dpkg.error.log"), "earlier run\nprobe stderr\n");
    }
    {
        SCOPED_TRACE("forkexecvp_dpkg: a missing log is created with mode 0644");
        ASSERT_EQ(dev().run("rm -f /var/log/dpkg.error.log").status, 0);
        DriverRun r = driver("dpkg 100 " + kProbe + " probe /tmp/p");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dev().read("/var/log/dpkg.error.log"), "probe stderr\n");
        EXPECT_EQ(dev().run("stat -c %a /var/log/dpkg.error.log").out, "644\n");
    }
}

// totalPercent values of the records, checking each record's exact form.
std::vector<int> percents(const DriverRun& r, const std::string& reqid) {
    std::vector<int> v;
    for (const auto& t : r.records) {
        if (t.rfind("{\"driver\":", 0) == 0) continue;
        int p = -1;
        // If no number can be read, p stays -1 and the comparison of the full text fails as well.
        EXPECT_EQ(sscanf(t.c_str(), "{\"totalPercent\":%d,", &p), 1) << t;
        EXPECT_EQ(t, "{\"totalPercent\":" + std::to_string(p) + ",\"reqid\":\"" + reqid + "\"}");
        v.push_back(p);
    }
    return v;
}

TEST_F(ChildTest, ProgressTicksWhileDpkgRuns) {
    // Both children run side by side, so the suite waits for one of them.
    const std::string mib100 = "104857600";
    // -i is the planned size and -c what is already completed, both 100 MiB here. The second run
    // plans 0.
    const std::string a = kDriver + " -p 3 -r req-a -i " + mib100 + " -c " + mib100 + " dpkg " + mib100 +
                          " sh sh -c 'sleep 9' 3>/tmp/rec-a";
    const std::string b = kDriver + " -p 3 -r req-b -i 0 dpkg " + mib100 + " sh sh -c 'sleep 5' 3>/tmp/rec-b";
    // wait holds the shell until both drivers have ended, so both record files are complete when
    // they are read.
    auto res = dev().run(a + " & " + b + " & wait");
    ASSERT_EQ(res.status, 0) << res.err;
    DriverRun ra, rb;
    auto da = records::decode(dev().read("/tmp/rec-a"));
    auto db = records::decode(dev().read("/tmp/rec-b"));
    ASSERT_TRUE(da.ok && db.ok);
    ra.records = da.texts;
    rb.records = db.texts;
    ASSERT_FALSE(ra.records.empty());
    EXPECT_EQ(ra.records.back().rfind(outcome("dpkg", 0), 0), 0u);

    {
        SCOPED_TRACE("100 MiB package, its download counted, 100 MiB planned: 65, 80, 95, then 99");
        auto p = percents(ra, "req-a");
        ASSERT_GE(p.size(), 4u);
        // The numbers fit a scale of twice the planned size, 200 MiB: 100 done plus an estimate of
        // 30, 60 and 90 gives 65, 80 and 95. The estimate then stops a byte short of the package,
        // which rounds down to 99, and later ticks must stay there.
        EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 4), (std::vector<int>{65, 80, 95, 99}));
        for (size_t i = 4; i < p.size(); ++i) EXPECT_EQ(p[i], 99);
    }
    {
        SCOPED_TRACE("nothing planned: every message carries 0");
        auto p = percents(rb, "req-b");
        ASSERT_GE(p.size(), 1u);
        for (int v : p) EXPECT_EQ(v, 0);
    }
}

TEST_F(ChildTest, ShortChildAddsNoPause) {
    // A child that ends at once sends nothing (the first tick is silent) and
    // is noticed before the second: five of them together take less than
    // the five 2-second ticks a tick-only wait would cost, by a margin of
    // seconds.
    std::string steps;
    // The backslash keeps the shell from ending the command at ";", so the driver receives it as
    // an argument separating two steps.
    for (int i = 0; i < 5; ++i) steps += std::string(i ? " \\; " : "") + "dpkg 100 true true";
    DriverRun r = driver("-i 100 -c 50 " + steps);
    ASSERT_EQ(r.status, 0) << r.err;
    // Five outcomes and nothing else: a progress message from one of the children would raise the
    // count.
    ASSERT_EQ(r.records.size(), 5u);
    long long total_ms = 0;
    for (const auto& t : r.records) {
        ASSERT_EQ(t.rfind(outcome("dpkg", 0), 0), 0u) << t;
        // Skips the five characters of "ms": and reads digits up to the closing brace.
        total_ms += std::stoll(t.substr(t.find("\"ms\":") + 5));
    }
    EXPECT_LT(total_ms, 5000);
}

}  // namespace
