// A core update cut off the way a power loss cuts it off, at many points,
// and the boot-time restore cut off again.
//
// A device with core 1.0 installed runs `corvane -u` towards core 2.0 while
// the crashpoint library (loaded into every program of the device) numbers
// every call that changes the disk or starts a program, in the updater and
// all its children, and kills the whole process group just before call N.
// Two device states follow from each kill:
//   - as killed: the device exactly as the processes left it;
//   - power cut: a copy of it in which every file created or emptied since
//     the update began and not flushed since (fsync, fdatasync or sync) is
//     empty, as delayed allocation can leave it. The model keeps renames,
//     creations and deletions in their order (the file system's journal
//     orders them), treats syncfs as a global sync (the device is one file
//     system) and knows nothing of data written in place into an existing
//     file; those are its limits.
// Each state then boots (the restore unit's command runs when the unit is
// enabled, as systemd would run it) and must hold: one whole core tree of
// one version at /usr/vark, dpkg's view of vark matching it (`dpkg --verify
// vark` silent), `dpkg --audit` silent, and a fresh update run that succeeds
// and leaves no restore unit.
//
// The restore (`/usr/vark.old/bin/corvane -R`) is cut the same way, at each
// of its counted calls, on a device whose update was killed before dpkg's
// first rename into /usr/vark, and on one killed before the nginx self-test.
// Every series runs twice: as a device's dpkg runs, and with force-unsafe-io
// in /etc/dpkg/dpkg.cfg.d (images built in containers carry it), which only
// the update's own flush before its commit point makes safe.
//
// CORVANE_CRASH_POINTS (0: every candidate call) sets how many kill points
// are spread over each series, CORVANE_CRASH_JOBS (default 2) how many run at
// once. Without it the update series as a device's dpkg runs takes 20 and
// the others 4, besides the calls where the run changes hands, which every
// series always cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "power_cut.h"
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

std::map<std::string, std::string> core_files(const std::string& version, const std::string& updater) {
    return kit::core_tree(version, kOk, kOk,
                          {{"usr/vark/lib/data", std::string(20000, 'x') + version},
                           // A maker's core package carries the updater: the restore unit
                           // runs the copy in the saved tree.
                           {"usr/vark/bin/corvane", slurp(updater)},
                           // Kill points fall inside the new version's maintainer script too.
                           {"DEBIAN/postinst", "#!/bin/sh\nset -e\nexit 0\n"}});
}

enum class Io { safe, unsafe };

const char* const kUpdate = "corvane -u -p 1";
const char* const kRestore = "/usr/vark.old/bin/corvane -R";

// A repository and a device with core 1.0 installed; old_updater is the
// program that 1.0 carries (so its restore is the one that runs at boot).
struct World {
    Repo repo;
    std::unique_ptr<Device> golden;
    std::vector<Call> whole_update;  // a whole update run, counted only

    World(Io io, const std::string& old_updater) {
        std::string old_deb = repo.add_deb("vark", "1.0", core_files("1.0", old_updater));
        repo.add_deb("vark", "2.0", core_files("2.0", CORVANE_BIN));
        Result p = repo.publish(R"({"packages":[{"file":"pool/vark_2.0_all.deb"}]})");
        if (p.status != 0) throw std::runtime_error("publish: " + p.err);
        golden = std::make_unique<Device>();
        // A device's dpkg flushes what it unpacks; a build machine's image
        // may tell it not to.
        kit::drop_unsafe_io(*golden);
        if (io == Io::unsafe) golden->write("/etc/dpkg/dpkg.cfg.d/unsafe-io", "force-unsafe-io\n");
        Result r = kit::dpkg_install(*golden, repo, {old_deb});
        if (r.status != 0) throw std::runtime_error("dpkg -i: " + r.err);
        auto dev = Device::copy_of(*golden);
        auto svc = serve(*dev);
        whole_update = parse_log(counted(*dev, kUpdate, 0));
    }

    std::unique_ptr<Service> serve(Device& dev) const {
        sandbox::ServiceOptions o;
        o.repository = repo.dir();
        return std::make_unique<Service>(dev, o);
    }

    static std::string counted(Device& dev, const std::string& cmd, unsigned long long at) {
        return crash::counted_run(dev, at, cmd);
    }

    // A device whose update was killed before call at, as killed, and the
    // calls made until then (the killed one left out).
    std::pair<std::unique_ptr<Device>, std::vector<Call>> killed_update(unsigned long long at) const {
        auto dev = Device::copy_of(*golden);
        std::vector<Call> calls;
        {
            auto svc = serve(*dev);
            calls = parse_log(counted(*dev, kUpdate, at));
        }
        calls.erase(std::remove_if(calls.begin(), calls.end(), [](const Call& c) { return c.kill; }),
                    calls.end());
        return {std::move(dev), std::move(calls)};
    }
};

World& world(Io io, const std::string& old_updater = CORVANE_BIN) {
    static std::mutex m;
    static std::map<std::pair<Io, std::string>, std::unique_ptr<World>> worlds;
    std::lock_guard<std::mutex> lock(m);
    auto& w = worlds[{io, old_updater}];
    if (!w) w = std::make_unique<World>(io, old_updater);
    return *w;
}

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

// Boots a device and checks it, then runs the fresh update; empty when all
// of it holds.
std::string boot_and_check(const World& w, Device& dev) {
    auto svc = w.serve(dev);
    std::string wrong = check_after_boot(dev);
    return wrong.empty() ? check_fresh_run(dev) : wrong;
}

// k kill points spread over a counted run, every call but the writes a
// candidate (a write's neighbours stand for it), always the first write
// after another call; k == 0 takes every candidate. Where the run changes
// hands (must(call)), the call and the one after it always count.
std::vector<unsigned long long> candidate_calls(const std::vector<Call>& all) {
    std::vector<unsigned long long> candidates;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].op != "write" || (i > 0 && all[i - 1].op != "write")) candidates.push_back(all[i].n);
    return candidates;
}

template <typename Must>
std::vector<unsigned long long> choose_points(const std::vector<Call>& all, long k, Must must) {
    const std::vector<unsigned long long> candidates = candidate_calls(all);
    std::vector<unsigned long long> points;
    const size_t n = k <= 0 ? candidates.size() : std::min(candidates.size(), static_cast<size_t>(k));
    for (size_t i = 0; i < n; ++i)
        points.push_back(candidates[(i * candidates.size()) / n + candidates.size() / (2 * n)]);
    for (const Call& c : all)
        if (must(c))
            for (unsigned long long p : {c.n, c.n + 1}) points.push_back(p);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

struct PointResult {
    unsigned long long at = 0;
    std::string killed_in;  // the call the run stopped before
    std::string as_killed, power_cut;
};

// Cuts cmd at each point on copies of base (whose earlier calls are prior),
// boots both states of each, and expects every one to hold.
void cut_series(const std::string& label, const World& w, const Device& base, const std::vector<Call>& prior,
                const std::string& cmd, const std::vector<Call>& whole,
                const std::vector<unsigned long long>& points) {
    std::vector<PointResult> results(points.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next++) < points.size();) {
            PointResult& pr = results[i];
            pr.at = points[i];
            try {
                auto a = Device::copy_of(base);
                std::vector<Call> calls = prior;
                {
                    auto svc = w.serve(*a);
                    std::vector<Call> own = parse_log(World::counted(*a, cmd, pr.at));
                    calls.insert(calls.end(), own.begin(), own.end());
                }
                for (const Call& c : calls)
                    if (c.kill) pr.killed_in = c.op + " " + c.a;
                // The power-cut state is taken from the killed one before
                // either boots.
                std::string empty;
                auto b = crash::power_cut_copy(*a, calls, empty);
                pr.as_killed = boot_and_check(w, *a);
                pr.power_cut = boot_and_check(w, *b);
                if (!pr.power_cut.empty()) pr.power_cut += "emptied:" + empty + "\n";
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
        printf("  %s: call %llu (%s): %s, %s\n", label.c_str(), pr.at,
               pr.killed_in.empty() ? "run ended first" : pr.killed_in.c_str(),
               pr.as_killed.empty() ? "holds" : "FAILS as killed",
               pr.power_cut.empty() ? "holds" : "FAILS after a power cut");
        EXPECT_EQ(pr.as_killed, "") << label << ": killed before call " << pr.at << " (" << pr.killed_in
                                    << "), as killed";
        EXPECT_EQ(pr.power_cut, "") << label << ": killed before call " << pr.at << " (" << pr.killed_in
                                    << "), power cut";
    }
    printf(
        "crash points, %s: %zu of %zu candidates (%zu calls); hold as killed: %zu; hold after a power cut: "
        "%zu\n",
        label.c_str(), results.size(), candidate_calls(whole).size(), whole.size(), held_a, held_b);
}

// Where the update changes hands: the tree moving aside, dpkg's first
// rename into the new tree, the new version's maintainer script, the nginx
// self-test, the unit's removal.
bool update_hand_over(const Call& c) {
    return (c.op == "rename" && c.a == "/usr/vark") ||
           (c.op == "exec" && c.a.find("vark.postinst") != std::string::npos) ||
           (c.op == "exec" && c.a == "/usr/vark/nginx/sbin/nginx") ||
           (c.op == "unlink" && c.a == "/etc/systemd/system/corvane.service");
}

// Where the restore changes hands: the status copy going in, the tree
// moving back, the unit's removal.
bool restore_hand_over(const Call& c) {
    return (c.op == "rename" && (c.b == "/var/lib/dpkg/status" || c.a == "/usr/vark.old")) ||
           (c.op == "unlink" && c.a == "/etc/systemd/system/corvane.service");
}

bool dpkg_first_rename_into_tree(const Call& c) {
    return c.op == "rename" && c.b.compare(0, 10, "/usr/vark/") == 0;
}
bool nginx_self_test(const Call& c) { return c.op == "exec" && c.a == "/usr/vark/nginx/sbin/nginx"; }

const char* io_name(Io io) { return io == Io::safe ? "dpkg as on a device" : "force-unsafe-io"; }

enum class Series { update, restore_after_dpkg_rename, restore_after_dpkg };

void PrintTo(Io io, std::ostream* os) { *os << io_name(io); }
void PrintTo(Series s, std::ostream* os) {
    const char* names[] = {"update", "restore after dpkg's first rename", "restore after dpkg"};
    *os << names[static_cast<int>(s)];
}

class CrashTest : public ::testing::TestWithParam<std::tuple<Io, Series>> {};

TEST_P(CrashTest, HoldsWhenCutAtAnyPoint) {
    const Io io = std::get<0>(GetParam());
    const Series series = std::get<1>(GetParam());
    World& w = world(io);
    ASSERT_GT(w.whole_update.size(), 50u);
    const long k = env_number("CORVANE_CRASH_POINTS", io == Io::safe && series == Series::update ? 20 : 4);
    if (series == Series::update) {
        // A whole run holds.
        auto dev = Device::copy_of(*w.golden);
        {
            auto svc = w.serve(*dev);
            World::counted(*dev, kUpdate, 0);
        }
        ASSERT_EQ(boot_and_check(w, *dev), "");
        cut_series(std::string("update, ") + io_name(io), w, *w.golden, {}, kUpdate, w.whole_update,
                   choose_points(w.whole_update, k, update_hand_over));
        return;
    }
    const bool after_rename = series == Series::restore_after_dpkg_rename;
    auto base_call = std::find_if(w.whole_update.begin(), w.whole_update.end(),
                                  after_rename ? dpkg_first_rename_into_tree : nginx_self_test);
    ASSERT_NE(base_call, w.whole_update.end());
    auto [base, prior] = w.killed_update(base_call->n);
    ASSERT_TRUE(base->exists("/usr/vark.old/bin/corvane"));
    std::vector<Call> whole;
    {
        auto dev = Device::copy_of(*base);
        whole = parse_log(World::counted(*dev, kRestore, 0));
    }
    ASSERT_GT(whole.size(), 10u);
    cut_series(std::string("restore after an update killed before ") +
                   (after_rename ? "dpkg's first rename into /usr/vark" : "the nginx self-test") + ", " +
                   io_name(io),
               w, *base, prior, kRestore, whole, choose_points(whole, k, restore_hand_over));
}

std::string series_name(const ::testing::TestParamInfo<CrashTest::ParamType>& info) {
    const char* s[] = {"Update", "RestoreAfterDpkgRename", "RestoreAfterDpkg"};
    return std::string(std::get<0>(info.param) == Io::safe ? "SafeIo" : "UnsafeIo") +
           s[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(, CrashTest,
                         ::testing::Combine(::testing::Values(Io::safe, Io::unsafe),
                                            ::testing::Values(Series::update,
                                                              Series::restore_after_dpkg_rename,
                                                              Series::restore_after_dpkg)),
                         series_name);

// A device whose core 1.0 carries the updater as it was before the restore
// learned to resume: its restore reads what this installer sets aside, and
// this updater takes over what that restore leaves.
TEST(CrashLanded, RestoreOfTheLandedUpdaterAfterDpkg) {
    if (!*CORVANE_LANDED_BIN)
        GTEST_SKIP() << "the landed updater was not built (its commit is not in this clone)";
    World& w = world(Io::safe, CORVANE_LANDED_BIN);
    auto base_call = std::find_if(w.whole_update.begin(), w.whole_update.end(), nginx_self_test);
    ASSERT_NE(base_call, w.whole_update.end());
    auto [dev, prior] = w.killed_update(base_call->n);
    ASSERT_EQ(dev->read("/usr/vark.old/bin/corvane"), slurp(CORVANE_LANDED_BIN));
    EXPECT_EQ(boot_and_check(w, *dev), "");
    EXPECT_EQ(dev->read("/usr/vark/VERSION"), "2.0\n");
}

}  // namespace
