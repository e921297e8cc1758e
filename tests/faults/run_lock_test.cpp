// The run lock under a crowd: one update run holds it, its package's preinst
// waiting for a release file, while 100 more update runs start at once. None
// of them may get past the lock (not one asks for the update-config or sends
// a message); each ends with status 1 and the holder's pid line, and the
// package is installed once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sandbox/world.h"

namespace {

using namespace kit;

constexpr int kCrowd = 100;

// Waits for a device file, polling; false after the deadline.
bool wait_for(Device& dev, const std::string& path, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (dev.exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

size_t config_requests(Service& svc) {
    size_t n = 0;
    for (const auto& l : svc.log())
        if (l.query.rfind("rid=", 0) == 0) ++n;
    return n;
}

TEST(RunLock, HundredRunsWhileOneHoldsTheLock) {
    World env;
    ASSERT_TRUE(env.ensure(Recipe().program(CORVANE_SHORT_BIN).no_self_update()));
    // dpkg-deb takes maintainer scripts from DEBIAN/ in the tree.
    std::string deb =
        env.repo->add_deb("slow", "1.0",
                          {{"usr/share/slow/data", "x"},
                           {"DEBIAN/preinst",
                            "#!/bin/sh\necho run >>/var/log/slow-preinst\ntouch /run/preinst-waiting\n"
                            "while [ ! -e /run/release ]; do sleep 0.1; done\n"}});
    ASSERT_TRUE(env.publish(R"({"packages":[{"file":")" + deb + R"("}]})"));
    Device& dev = *env.dev;
    env.svc->clear_log();

    dev.run(
        "(corvane -u -r first -p 3 3>/var/log/first.rec >/dev/null 2>&1; echo $? >/var/log/first.status) "
        "</dev/null >/dev/null 2>&1 &");
    ASSERT_TRUE(wait_for(dev, "/run/preinst-waiting", 60)) << dev.run("cat /var/log/first.* 2>&1").out;
    std::string holder = dev.read("/run/vark_corvane.pid");
    ASSERT_FALSE(holder.empty());
    ASSERT_EQ(config_requests(*env.svc), 1u);

    Result crowd = dev.run("mkdir -p /var/log/crowd; for i in $(seq " + std::to_string(kCrowd) +
                           "); do (corvane -u -r crowd$i -p 3 3>/var/log/crowd/$i.rec >/var/log/crowd/$i.out "
                           "2>/dev/null; echo $? >/var/log/crowd/$i.status) & done; wait");
    ASSERT_EQ(crowd.status, 0) << crowd.err;

    // Every one refused, naming the holder, before any network access.
    std::string want_line = "corvane has been run, pid = " + holder + ".\n";
    int refused = 0;
    for (int i = 1; i <= kCrowd; ++i) {
        std::string f = "/var/log/crowd/" + std::to_string(i);
        bool ok = dev.read(f + ".status") == "1\n" && dev.read(f + ".out") == want_line &&
                  dev.read(f + ".rec").empty();
        if (ok)
            ++refused;
        else
            ADD_FAILURE() << "run " << i << ": status " << dev.read(f + ".status") << ", out "
                          << dev.read(f + ".out") << ", records " << dev.read(f + ".rec");
    }
    EXPECT_EQ(refused, kCrowd);
    EXPECT_EQ(config_requests(*env.svc), 1u);
    EXPECT_EQ(dev.read("/run/vark_corvane.pid"), holder);
    EXPECT_TRUE(dev.exists("/proc/" + holder)) << "the holder is still running";

    dev.write("/run/release", "");
    ASSERT_TRUE(wait_for(dev, "/var/log/first.status", 60));
    EXPECT_EQ(dev.read("/var/log/first.status"), "0\n");
    auto first = records::decode(dev.read("/var/log/first.rec"));
    ASSERT_FALSE(first.texts.empty());
    EXPECT_EQ(first.texts.back(), R"({"result":"succ","reqid":"first"})");

    // The lock is free again, and the package is current: a new run installs
    // nothing.
    Outcome again = run_program(dev, "corvane -u -r R -p 3");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.last(), R"({"result":"succ","reqid":"R"})");
    EXPECT_EQ(dev.read("/var/log/slow-preinst"), "run\n");
    EXPECT_EQ(package(dev, "slow").text(), "1.0 install ok installed");
}

}  // namespace
