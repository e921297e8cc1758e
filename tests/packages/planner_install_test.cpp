// The planner's install mode on a sandbox device: real .deb files built with
// dpkg-deb, published and served over HTTPS by the reference service, and
// installed by the real dpkg through the installer. The device-side driver
// plans an update-config made from the published entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "packages/planner.h"
#include "ppjson/ppjson.h"
#include "sandbox/records.h"
#include "sandbox/world.h"

namespace {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;
using Names = std::vector<std::string>;

// The driver binary comes from the build as a macro. Each run takes the config path, a mode word
// and the starting reboot flag, for example "/root/planner-config.json install 0".
const std::string kDriver = PLANNER_DRIVER;
constexpr const char* kConfig = "/root/planner-config.json";

using kit::noise;

// What one driver run left on the device, filled by plan() from the result file and the record
// file. A run whose result has no "listed=" part keeps these defaults, beside the failed
// expectation.
struct Planned {
    int64_t ret = 0;
    bool reboot = false;
    uint64_t need = 0;
    Names updated;
    std::string listed;
    Names steps;  // "step:name" (downloads only at 0 percent, once) and "fail:name:errno"
};

class InstallMode : public ::testing::Test {
protected:
    // Builds and publishes the packages once for the suite. Each test installs names of its own,
    // so a package put on the device by one test does not settle an entry of another.
    static void fill(Repo& repo) {
        // The control text is what dpkg enforces. The planner only sees "depends" in the manifest,
        // so sf's unmet dependency stays invisible to planning and shows up first when dpkg
        // handles the package.
        struct Deb {
            const char* name;
            const char* control;
        } debs[] = {{"pa", ""},  {"pb", "Depends: pa\n"},
                    {"rb2", ""}, {"rb1", ""},
                    {"rbs", ""}, {"rbw", ""},
                    {"s1", ""},  {"sf", "Depends: offered-nowhere\n"},
                    {"s3", ""}};
        std::string manifest = R"({"packages":[)";
        unsigned seed = 1;
        for (const auto& d : debs) {
            // The seed numbers the packages from 1 and also scales the blob argument, 700 for pa
            // and 1400 for pb, so the packages differ in content and the larger size can be told
            // from the sum.
            std::string file = repo.add_deb(
                d.name, "1.0", {{std::string("usr/share/") + d.name + "/blob", noise(seed * 700, seed)}},
                d.control);
            // Only pb repeats its dependency in the manifest, which lets the planner order it
            // after pa. The comma depends on the seed, so it must still hold this package's number
            // here and is raised last.
            manifest += std::string(seed > 1 ? "," : "") + R"({"file":")" + file + "\"" +
                        (std::string(d.name) == "pb" ? R"(,"depends":["pa"]})" : "}");
            ++seed;
        }
        kit::must(repo.publish(manifest + "]}"), "publish");
    }
    // The world is static and shared by the tests of the suite, so it is stopped once after the
    // last of them and not in a per-test teardown.
    static void TearDownTestSuite() { world_.stop(); }
    void SetUp() override {
        // The pointers below are taken again after each ensure() and are not to be used before it.
        // A failed ASSERT here ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(world_.ensure(kit::Recipe().fill(fill)));
        repo_ = world_.repo.get();
        dev_ = world_.dev.get();
        svc_ = world_.svc.get();
        kit::Published pub(*repo_);
        ASSERT_TRUE(pub.ok());
        published_ = pub.document();
        // requested() searches the whole log, so it has to start empty for each test or an earlier
        // download would count.
        svc_->clear_log();
    }

    // An update-config of the published entries named, in that order, each
    // with the members of its JSON object of changes merged in.
    static std::string config(const std::vector<std::pair<std::string, std::string>>& entries) {
        PPJson::Document pub;
        PPJson::Value root;
        EXPECT_TRUE(pub.parse(published_.data(), published_.size(), root));
        PPJson::Value& pkgs = root["packages"];
        PPJson::MutDocument d;
        PPJson::MutValue cfg(d);
        PPJson::MutValue& arr = cfg["packages"];
        // The outer loop runs over the names asked for, so the result has the caller's order and
        // not the published one. A test can thereby list pb before pa on purpose.
        for (const auto& [name, changes] : entries) {
            PPJson::Document cd;
            PPJson::Value ch;
            EXPECT_TRUE(cd.parse(changes.data(), changes.size(), ch)) << changes;
            bool found = false;
            for (unsigned long i = 0; i < pkgs.size(); ++i) {
                if (name != pkgs[i]["packageName"].asCString("")) continue;
                PPJson::MutValue e(d);
                // The published entry is taken first and the changes are merged over it, so a
                // change such as {"reboot":2} adds to the real file, size and version data, while
                // "{}" leaves the entry as published.
                e = pkgs[i];
                e.merge(ch);
                arr.append(e);
                found = true;
            }
            EXPECT_TRUE(found) << name;
        }
        unsigned long len = 0;
        char* text = d.write(cfg, &len);
        // Without a text the length is still 0, which gives an empty string instead of building
        // one from a null pointer. The text belongs to the caller and is freed once it has been
        // copied.
        std::string s(text ? text : "", len);
        free(text);
        return s;
    }

    // The published "size" of a package, in bytes.
    static int64_t size_of(const std::string& name) {
        PPJson::Document pub;
        PPJson::Value root;
        pub.parse(published_.data(), published_.size(), root);
        PPJson::Value& pkgs = root["packages"];
        for (unsigned long i = 0; i < pkgs.size(); ++i)
            if (name == pkgs[i]["packageName"].asCString(""))
                return std::stoll(pkgs[i]["size"].asCString("0"));
        ADD_FAILURE() << name;
        return 0;
    }

    // Runs the driver once and gathers its traces. The reboot argument is the flag's value before
    // the call, so a test can tell a raised flag from one that was already set.
    static Planned plan(const std::string& cfg, bool install, bool reboot = false) {
        dev_->write(kConfig, cfg);
        Result r =
            dev_->run(kDriver + " " + kConfig + (install ? " install " : " list ") + (reboot ? "1" : "0"));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        Planned run;
        std::string res = dev_->read("/var/log/planner-result");
        // The text after "listed=" is taken whole to the end of the file, and only the part before
        // it is split into key=value lines. Its own newlines or equal signs therefore cannot be
        // mistaken for keys.
        size_t lp = res.find("listed=");
        EXPECT_NE(lp, std::string::npos) << res;
        if (lp == std::string::npos) return run;
        run.listed = res.substr(lp + 7);
        size_t at = 0;
        while (at < lp) {
            size_t eol = res.find('\n', at);
            std::string line = res.substr(at, eol - at);
            at = eol + 1;
            size_t eq = line.find('=');
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "ret") run.ret = std::stoll(v);
            if (k == "reboot") run.reboot = v == "1";
            if (k == "need") run.need = std::stoull(v);
            // This key comes once per settled package, unlike the others, so the values are
            // collected.
            if (k == "updated") run.updated.push_back(v);
        }
        records::Decoded rec = records::decode(dev_->read("/var/log/planner-records"));
        EXPECT_TRUE(rec.ok) << rec.error;
        for (const auto& t : rec.texts) {
            PPJson::Document md;
            PPJson::Value m;
            EXPECT_TRUE(md.parse(t.data(), t.size(), m)) << t;
            std::string step = m["step"].asCString(""), name = m["packageName"].asCString("");
            // Progress records vary in number with the transfer, so only those at 0 percent count.
            // A download record without a percent reads as -1 and is dropped too.
            if (step == "download" && m["percent"].asInt(-1) != 0) continue;
            // The installer's own 0 percent and the first progress call's.
            std::string item = step + ":" + name;
            // Equal neighbours collapse into one item, which hides the doubled 0 percent record. A
            // step that returns after a different one is still added, so a repeated install would
            // show.
            if (!step.empty() && (run.steps.empty() || run.steps.back() != item)) run.steps.push_back(item);
            // A failure follows the step it happened in, for example "update:sf" and then
            // "fail:sf:37200".
            if (std::string(m["result"].asCString("")) == "fail")
                run.steps.push_back("fail:" + name + ":" + std::to_string(m["errno"].asInt64(0)));
        }
        return run;
    }

    // The version and dpkg state as one text, "1.0 install ok installed" after a complete install
    // and empty for a package that never reached the device.
    static std::string installed(const std::string& name) { return kit::package(*dev_, name).text(); }

    // The slash and the underscore fence the name in, so "pa" matches "/pa_1.0..." but not a
    // longer name that merely contains it. Only requests since the last clear_log() count.
    static bool requested(const std::string& name) {
        for (const auto& l : svc_->log())
            if (l.path.find("/" + name + "_") != std::string::npos) return true;
        return false;
    }

    // The full run of steps, package by package: for pa and pb it is eight items, with
    // "updateOK:pa" before "download:pb". Comparing against it also proves that no package is
    // fetched ahead.
    static Names installed_steps(const Names& names) {
        Names s;
        for (const auto& n : names)
            for (const char* step : {"download", "verify", "update", "updateOK"})
                s.push_back(std::string(step) + ":" + n);
        return s;
    }

    static kit::World world_;
    static Repo* repo_;
    static Device* dev_;
    static Service* svc_;
    // Read by config() and size_of(), and filled in SetUp, so neither works before it.
    static std::string published_;
};

kit::World InstallMode::world_;
Repo* InstallMode::repo_;
Device* InstallMode::dev_;
Service* InstallMode::svc_;
std::string InstallMode::published_;

TEST_F(InstallMode, InstallsInDependencyOrderWithTheSumsOfListMode) {
    // pb depends on pa, in its control file as in the update-config: dpkg
    // refuses pb unless pa is installed first.
    std::string cfg = config({{"pb", "{}"}, {"pa", "{}"}});
    // List mode runs first, while neither package is installed. Afterwards both entries would
    // settle as up to date and the sums would be 0.
    Planned listed = plan(cfg, false);
    const int64_t total = size_of("pa") + size_of("pb");
    // The need is the install space of both packages, 4096 each, plus the larger of the two
    // downloads. The result is the sum of both downloads.
    const uint64_t need = 4096u + 4096u + static_cast<uint64_t>(std::max(size_of("pa"), size_of("pb")));
    EXPECT_EQ(listed.ret, total);
    EXPECT_EQ(listed.need, need);
    EXPECT_TRUE(listed.steps.empty());
    EXPECT_FALSE(requested("pa"));

    Planned run = plan(cfg, true);
    EXPECT_EQ(run.ret, total);
    EXPECT_EQ(run.need, need);
    EXPECT_FALSE(run.reboot);
    EXPECT_EQ(run.listed, "");
    EXPECT_EQ(run.updated, (Names{"pa", "pb"}));
    EXPECT_EQ(run.steps, installed_steps({"pa", "pb"}));
    EXPECT_EQ(installed("pa"), "1.0 install ok installed");
    EXPECT_EQ(installed("pb"), "1.0 install ok installed");

    // Installed now: both settle without work.
    svc_->clear_log();
    // The config is the same as before, so only the device's installed versions can make the
    // difference. Both names still count as updated, which is what lets other entries depend on
    // them.
    Planned again = plan(cfg, true);
    EXPECT_EQ(again.ret, 0);
    EXPECT_EQ(again.need, 0u);
    EXPECT_EQ(again.updated, (Names{"pa", "pb"}));
    EXPECT_TRUE(again.steps.empty());
    EXPECT_TRUE(svc_->log().empty());
}

TEST_F(InstallMode, RebootFlagOnlyForAnInstalledTwo) {
    // The flag takes the number 2 and nothing that merely resembles it: not 1, not the text "2",
    // and not 4294967298, which is 2^32 + 2 and would pass if cut to 32 bits.
    const struct {
        const char* name;
        const char* changes;
        bool reboot;
    } cases[] = {
        {"rb2", R"({"reboot":2})", true},
        {"rb1", R"({"reboot":1})", false},
        {"rbs", R"({"reboot":"2"})", false},
        {"rbw", R"({"reboot":4294967298})", false},  // low 32 bits 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cfg = config({{c.name, c.changes}});
        // Listing has to come before installing, since it expects the full size as its result and
        // an installed package would give 0. It also shows that planning alone leaves the flag
        // down.
        Planned listed = plan(cfg, false);
        EXPECT_FALSE(listed.reboot);
        EXPECT_EQ(listed.ret, size_of(c.name));
        Planned run = plan(cfg, true);
        EXPECT_EQ(run.ret, size_of(c.name));
        EXPECT_EQ(run.reboot, c.reboot);
        EXPECT_EQ(installed(c.name), "1.0 install ok installed");
    }
    // A raised flag is never lowered.
    Planned kept = plan(config({{"rb1", R"({"reboot":1})"}}), true, true);
    EXPECT_TRUE(kept.reboot);
}

TEST_F(InstallMode, StopsAtAFailingSecondEntry) {
    Planned run = plan(config({{"s1", "{}"}, {"sf", "{}"}, {"s3", "{}"}}), true);
    // s1 is complete before sf is touched. sf downloads and verifies well and fails only in dpkg,
    // and s3 behind it must see neither a request nor a step.
    EXPECT_EQ(run.ret, -1);
    Names steps = installed_steps({"s1"});
    for (const char* s : {"download:sf", "verify:sf", "update:sf", "fail:sf:37200"}) steps.push_back(s);
    EXPECT_EQ(run.steps, steps);
    EXPECT_EQ(installed("s1"), "1.0 install ok installed");
    // The test only rules out a complete install, as the exact state dpkg leaves behind after a
    // refusal is not its concern.
    EXPECT_NE(installed("sf"), "1.0 install ok installed");
    EXPECT_EQ(installed("s3"), "");
    EXPECT_FALSE(requested("s3"));
    // What was settled and added up before the failure stays.
    EXPECT_EQ(run.updated, Names{"s1"});
    // Only s1's install space is in the sum. The largest download is not, unlike in a run that
    // reaches its end.
    EXPECT_EQ(run.need, 4096u);
}

}  // namespace
