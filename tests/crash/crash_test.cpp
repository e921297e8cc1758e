// A core update cut off the way a power loss cuts it off, at many points.
//
// A device with core 1.0 installed runs `corvane -u` towards core 2.0 while
// the crashpoint library (loaded into every program of the device) numbers
// every call that changes the disk or starts a program, in the updater and
// all its children, and kills the whole process group just before call N.
// Two device states follow from each kill:
//   - as killed: the device exactly as the processes left it;
//   - power cut: a copy of it in which every file created or emptied since
//     its last fsync, fdatasync or sync is empty, as delayed allocation can
//     leave it. The model keeps renames, creations and deletions in their
//     order (the file system's journal orders them) and knows nothing of
//     data written in place into an existing file; those are its limits.
// Each state then boots (the restore unit's command runs when the unit is
// enabled, as systemd would run it) and must hold: one whole core tree of
// one version at /usr/vark, dpkg's view of vark matching it, `dpkg --audit`
// silent, and a fresh update run that succeeds and leaves no restore unit.
//
// CORVANE_CRASH_POINTS (default 20) sets how many kill points are spread over
// the run, CORVANE_CRASH_JOBS (default 2) how many run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash_kit.h"
#include "sandbox/kit.h"
#include "sandbox/records.h"
#include "sandbox/reference_service.h"
#include "sandbox/sandbox.h"

namespace {

using crash::Call;
using crash::env_number;
using crash::parse_log;
using sandbox::Device;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;

const char* const kOk = "#!/bin/sh\nexit 0\n";

using kit::slurp;

// ---- the world: core 1.0 installed, core 2.0 offered ----

std::map<std::string, std::string> core_files(const std::string& version) {
    return kit::core_tree(version, kOk, kOk,
                          {{"usr/vark/lib/data", std::string(20000, 'x') + version},
                           // A maker's core package carries the updater: the restore unit
                           // runs the copy in the saved tree.
                           {"usr/vark/bin/corvane", slurp(CORVANE_BIN)},
                           // Kill points fall inside the new version's maintainer script too.
                           {"DEBIAN/postinst", "#!/bin/sh\nset -e\nexit 0\n"}});
}

class CrashTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        repo_ = new Repo;
        old_deb_ = repo_->add_deb("vark", "1.0", core_files("1.0"));
        repo_->add_deb("vark", "2.0", core_files("2.0"));
        ASSERT_EQ(repo_->publish(R"({"packages":[{"file":"pool/vark_2.0_all.deb"}]})").status, 0);
        // The device every point starts from; each point runs in copies.
        golden_ = new Device;
        // A device's dpkg flushes what it unpacks; a build machine's image
        // may tell it not to, which no power-loss test can survive.
        kit::drop_unsafe_io(*golden_);
        Result r = kit::dpkg_install(*golden_, *repo_, {old_deb_});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete golden_;
        delete repo_;
    }

    static std::unique_ptr<Service> serve(Device& dev) {
        sandbox::ServiceOptions o;
        o.repository = repo_->dir();
        return std::make_unique<Service>(dev, o);
    }

    // Runs the update under the crashpoint library, stopping before call
    // at (0: never); returns the library's log.
    static std::string counted_update(Device& dev, unsigned long long at) {
        return crash::counted_run(dev, at, "corvane -u -p 1");
    }

    static Repo* repo_;
    static std::string old_deb_;
    static Device* golden_;
};
Repo* CrashTest::repo_;
std::string CrashTest::old_deb_;
Device* CrashTest::golden_;

// What is wrong with a device after a simulated boot; empty when it holds.
std::string check_after_boot(Device& dev) {
    std::string wrong;
    // The next boot: /run starts empty, and systemd runs the restore unit
    // when it is enabled and its program exists.
    dev.run("rm -f /run/vark_corvane.pid /run/crash.counter /run/crash.log");
    if (dev.run("test -L /etc/systemd/system/multi-user.target.wants/corvane.service && "
                "test -f /etc/systemd/system/corvane.service")
            .status == 0) {
        std::string unit = dev.read("/etc/systemd/system/corvane.service");
        size_t at = unit.find("ExecStart=");
        std::string cmd = unit.substr(at + 10, unit.find('\n', at) - at - 10);
        std::string prog = cmd.substr(0, cmd.find(' '));
        if (dev.exists(prog)) dev.run(cmd + " >/dev/null 2>&1");
    }
    std::string version = dev.read("/usr/vark/VERSION");
    if (version != "1.0\n" && version != "2.0\n")
        return "no whole core tree at /usr/vark (VERSION '" + version + "')";
    version.pop_back();
    std::string files = dev.run("cd /usr/vark && find . -type f | sort").out;
    if (files != "./VERSION\n./bin/corvane\n./bin/vark\n./lib/data\n./nginx/sbin/nginx\n")
        wrong += "tree files: " + files;
    if (dev.read("/usr/vark/lib/data") != std::string(20000, 'x') + version)
        wrong += "tree data not of " + version + "\n";
    std::string dpkg = kit::package(dev, "vark").text();
    if (dpkg != version + " install ok installed") wrong += "dpkg: '" + dpkg + "' for tree " + version + "\n";
    Result verify = dev.run("dpkg --verify vark");
    if (verify.status != 0 || !verify.out.empty()) wrong += "dpkg --verify: " + verify.out + verify.err;
    Result audit = dev.run("dpkg --audit");
    if (!audit.out.empty()) wrong += "dpkg --audit: " + audit.out;
    return wrong;
}

// After the boot: a fresh update run must bring core 2.0 and leave no unit.
std::string check_fresh_run(Device& dev) {
    Result r = dev.run("corvane -u -p 3 3>/var/log/fresh-records >/dev/null 2>&1");
    records::Decoded d = records::decode(dev.read("/var/log/fresh-records"));
    std::string wrong;
    if (r.status != 0 || !d.ok || d.texts.empty() ||
        d.texts.back().find("\"result\":\"succ\"") == std::string::npos)
        wrong += "fresh run: status " + std::to_string(r.status) + ", last record " +
                 (d.texts.empty() ? std::string("none") : d.texts.back()) + "\n";
    if (dev.read("/usr/vark/VERSION") != "2.0\n")
        wrong += "fresh run left core " + dev.read("/usr/vark/VERSION");
    if (dev.run("systemctl is-enabled corvane.service 2>/dev/null").out == "enabled\n")
        wrong += "fresh run left the restore unit enabled\n";
    if (dev.exists("/usr/vark.old")) wrong += "fresh run left /usr/vark.old\n";
    return wrong;
}

struct PointResult {
    unsigned long long at = 0;
    std::string killed_in;  // the call the run stopped before
    std::string as_killed, power_cut;
};

TEST_F(CrashTest, CoreUpdateSurvivesACutAtAnyPoint) {
    // A whole run, counted only, tells how many calls there are.
    std::vector<Call> all;
    {
        auto dev = Device::copy_of(*golden_);
        auto svc = serve(*dev);
        all = parse_log(counted_update(*dev, 0));
        ASSERT_EQ(check_after_boot(*dev) + check_fresh_run(*dev), "");
    }
    ASSERT_GT(all.size(), 50u);
    // Kill points spread over the run, every call but the writes a
    // candidate (a write's neighbours stand for it), always the first write
    // after another call.
    std::vector<unsigned long long> candidates;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].op != "write" || (i > 0 && all[i - 1].op != "write")) candidates.push_back(all[i].n);
    const size_t k = std::min(candidates.size(), static_cast<size_t>(env_number("CORVANE_CRASH_POINTS", 20)));
    std::vector<unsigned long long> points;
    for (size_t i = 0; i < k; ++i)
        points.push_back(candidates[(i * candidates.size()) / k + candidates.size() / (2 * k)]);
    // And always the steps where a core update changes hands: the tree
    // moving aside, and the new version's maintainer script starting.
    for (const Call& c : all)
        if ((c.op == "rename" && c.a == "/usr/vark") ||
            (c.op == "exec" && c.a.find("vark.postinst") != std::string::npos))
            for (unsigned long long n : {c.n, c.n + 1}) points.push_back(n);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    std::vector<PointResult> results(points.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < points.size();) {
            PointResult& pr = results[i];
            pr.at = points[i];
            try {
                auto a = Device::copy_of(*golden_);
                std::vector<Call> calls;
                {
                    auto svc = serve(*a);
                    calls = parse_log(counted_update(*a, pr.at));
                }
                for (const Call& c : calls)
                    if (c.kill) pr.killed_in = c.op + " " + c.a;
                // The power-cut state is taken from the killed one before
                // either boots.
                std::string empty;
                auto b = crash::power_cut_copy(*a, calls, empty);
                {
                    auto svc = serve(*a);
                    pr.as_killed = check_after_boot(*a);
                    if (pr.as_killed.empty()) pr.as_killed = check_fresh_run(*a);
                }
                {
                    auto svc = serve(*b);
                    pr.power_cut = check_after_boot(*b);
                    if (!pr.power_cut.empty()) pr.power_cut += "emptied:" + empty + "\n";
                    if (pr.power_cut.empty()) pr.power_cut = check_fresh_run(*b);
                }
            } catch (const std::exception& e) {
                pr.as_killed = pr.power_cut = std::string("set-up failed: ") + e.what();
            }
        }
    };
    std::vector<std::thread> threads;
    for (long j = 0; j < std::max(1L, env_number("CORVANE_CRASH_JOBS", 2)); ++j) threads.emplace_back(worker);
    for (auto& t : threads) t.join();

    size_t held_a = 0, held_b = 0;
    for (const auto& pr : results) {
        held_a += pr.as_killed.empty();
        held_b += pr.power_cut.empty();
        printf("  call %llu (%s): %s, %s\n", pr.at,
               pr.killed_in.empty() ? "run ended first" : pr.killed_in.c_str(),
               pr.as_killed.empty() ? "holds" : "FAILS as killed",
               pr.power_cut.empty() ? "holds" : "FAILS after a power cut");
        EXPECT_EQ(pr.as_killed, "") << "killed before call " << pr.at << " (" << pr.killed_in
                                    << "), as killed";
        EXPECT_EQ(pr.power_cut, "") << "killed before call " << pr.at << " (" << pr.killed_in
                                    << "), power cut";
    }
    printf("crash points: %zu of %zu calls; hold as killed: %zu; hold after a power cut: %zu\n",
           results.size(), all.size(), held_a, held_b);
}

}  // namespace
