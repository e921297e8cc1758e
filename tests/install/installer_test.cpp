// do_update and do_script in one sandbox device with the reference service
// over HTTPS: real .deb files built with dpkg-deb, real dpkg and systemctl,
// faults of the service for failed downloads. Every case starts from the
// same device state: vark 1.0 installed, nothing in the download directory,
// no restore unit.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/records.h"
#include "sandbox/world.h"
#include "settings.h"

namespace {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Service;
using sandbox::shell_quote;

// kReq is passed to every run with -r and must come back in the installer's records, so the
// expected texts below contain it.
const std::string kDriver = INSTALL_DRIVER;
const std::string kReq = "req-7";

struct DriverRun {
    int status = -1;
    std::string out, err;
    std::vector<std::string> records;  // without the driver's own last record
    std::string outcome;               // the driver's record
};

// The core tree of vark VERSION: its web server's and its daemon's self-tests
// exit with the given statuses.
std::map<std::string, std::string> vark_tree(const std::string& version, int nginx_status, int test_status) {
    auto self_test = [](int status) {
        return "#!/bin/sh\n[ \"$1\" = -t ] && exit " + std::to_string(status) + "\nexit 0\n";
    };
    // A file named after the version shows which tree is in place: after an upgrade only-1.0 must
    // be gone, after a rollback it must be back.
    return kit::core_tree(version, self_test(nginx_status), self_test(test_status),
                          {{"usr/vark/lib/only-" + version, "x\n"}});
}

// The entries of every publication are kept: an update-config names a
// package once, so each version of vark past the first is published on its
// own.
std::map<std::string, kit::Entry> g_entries;

void fill(Repo& repo) {
    // The order counts: the first four share one update-config and the later ones are published
    // alone. Each bad version of vark fails at a different stage: 2.1 in dpkg, through a
    // dependency that is not there, 2.2 in its web server's test and 2.3 in its daemon's.
    std::vector<std::string> debs = {
        repo.add_deb("foo", "1.0", {{"usr/share/foo/data", kit::noise(3000, 1)}}),
        repo.add_deb("bar", "1.0", {{"usr/share/bar/data", kit::noise(2000, 2)}}),
        repo.add_deb("broken", "1.0", {}, "Depends: corvane-test-missing\n"),
        repo.add_deb("vark", "1.0", vark_tree("1.0", 0, 0)),
        repo.add_deb("vark", "2.0", vark_tree("2.0", 0, 0)),
        repo.add_deb("vark", "2.1", vark_tree("2.1", 0, 0), "Depends: corvane-test-missing\n"),
        repo.add_deb("vark", "2.2", vark_tree("2.2", 1, 0)),
        repo.add_deb("vark", "2.3", vark_tree("2.3", 0, 1)),
    };
    // The two expected scripts leave one marker file and evil.sh another, so a case can tell
    // whether a script ran and whether it was the wrong one.
    repo.add_file("scripts/ok.sh", "#!/bin/sh\necho ran > /tmp/script-ran\nexit 0\n");
    repo.add_file("scripts/exit2.sh", "#!/bin/sh\necho ran > /tmp/script-ran\nexit 2\n");
    repo.add_file("scripts/evil.sh", "#!/bin/sh\necho ran > /tmp/evil-ran\n");
    std::vector<std::string> manifests;
    std::string m = R"({"packages":[)";
    for (size_t i = 0; i < 4; ++i) m += (i ? "," : "") + std::string(R"({"file":")") + debs[i] + "\"}";
    m += R"(],"preupdate":{"file":"scripts/ok.sh"},"postupdate":{"file":"scripts/exit2.sh"},)"
         R"("fixapt":{"file":"scripts/evil.sh"}})";
    manifests.push_back(m);
    for (size_t i = 4; i < debs.size(); ++i)
        manifests.push_back(R"({"packages":[{"file":")" + debs[i] + "\"}]}");
    // The entries are read back after each publication, before the next one, and gathered by path.
    // That is how a case can ask for a version which the latest update-config does not name.
    for (const auto& man : manifests) {
        kit::must(repo.publish(man), "publish");
        kit::Published pub(repo);
        if (!pub.ok()) throw std::runtime_error("cannot read the update-config");
        for (const auto& [path, e] : pub.entries()) g_entries[path] = e;
    }
}

// One device and one service serve the whole suite. Cases are kept apart by reset(), not by a new
// device.
kit::World g_env;

class InstallerTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { g_env.stop(); }
    void SetUp() override {
        // A failed ASSERT leaves SetUp here, so reset() does not run without a device and a
        // service.
        ASSERT_TRUE(g_env.ensure(kit::Recipe().fill(fill)));
        reset();
    }
    Device& dev() { return *g_env.dev; }
    Service& svc() { return *g_env.svc; }
    // at() throws for a path that was not published, where operator[] would quietly add an empty
    // entry.
    const kit::Entry& entry(const std::string& rel) { return g_entries.at(rel); }

    // Back to the starting state, whatever the case before left.
    void reset() {
        // The service's faults and log are cleared first, so that request counts start from zero
        // and no fault of an earlier case is left. In the shell line the immutable flags come off
        // before rm, which could not delete such files even as root. The parts are joined with
        // ";", so a failed clean-up step is passed over and the status checked below is that of
        // the last command, the installation of vark 1.0.
        svc().set_faults("{}");
        svc().clear_log();
        auto r = dev().run(
            "chattr -i /usr/vark 2>/dev/null; chattr -R -i /var/tmp/vark-update 2>/dev/null; "
            "rm -rf /usr/vark.old /usr/vark.delete /var/lib/dpkg/status.vark.bak "
            "/var/lib/dpkg/status.vark.bak2 "
            "/var/tmp/vark-update /tmp/script-ran /tmp/evil-ran /tmp/victim /tmp/elsewhere; "
            "systemctl disable corvane.service >/dev/null 2>&1; rm -rf /etc/systemd/system/corvane.service; "
            "dpkg --purge --force-all foo bar broken >/dev/null 2>&1; "
            "dpkg -i " +
            std::string(Service::kRepoDir) + "/pool/vark_1.0_all.deb >/dev/null");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(dev().read("/usr/vark/VERSION"), "1.0\n");
        // Taken after vark 1.0 is back and the test packages are purged. A rollback has to
        // reproduce this exact file.
        status_md5_ = md5("/var/lib/dpkg/status");
    }

    // Reading from standard input keeps the path out of the output, so the text depends on the
    // content alone.
    std::string md5(const std::string& path) { return dev().run("md5sum < " + path).out; }

    // prefix is joined to the driver's path as it stands, so it must end in a space. It may hold
    // whole shell commands before the one that starts the driver. The redirection truncates
    // /tmp/rec, so records of an earlier run cannot be taken for this one's.
    DriverRun driver(const std::string& args, const std::string& prefix = "") {
        DriverRun r;
        auto res = dev().run(prefix + kDriver + " -p 3 -r " + kReq + " " + args + " 3>/tmp/rec");
        r.status = res.status;
        r.out = res.out;
        r.err = res.err;
        auto d = records::decode(dev().read("/tmp/rec"));
        EXPECT_TRUE(d.ok) << d.error;
        r.records = d.texts;
        // With one step a run, the driver's record is the last. It is split off so that records
        // holds just what the called function sent. If it is missing, outcome stays empty and the
        // callers' prefix checks fail.
        if (!r.records.empty() && r.records.back().rfind("{\"driver\":", 0) == 0) {
            r.outcome = r.records.back();
            r.records.pop_back();
        }
        // Holds for failed updates too: the driver reports their result in rc and still exits with
        // 0.
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }

    // install_size is the planned total behind the percentages. size replaces the published size
    // when it is not empty, which lets a case pass a size that does not match the file. The
    // closing 1.0 and 2.0 are the same for every package, whatever version the file has.
    DriverRun update(const std::string& rel, const std::string& name, const std::string& install_size,
                     const std::string& prefix = "", const std::string& size = "") {
        const kit::Entry& e = entry(rel);
        return driver("-i " + install_size + " update " + shell_quote(e.url) + " " + name + " " + e.sign +
                          " " + (size.empty() ? e.size : size) + " " + shell_quote(e.dlkey) + " 1.0 2.0",
                      prefix);
    }

    // Arguments follow the driver's order for a script step: url, digest, key, name. The url and
    // the key are quoted because the line goes through a shell.
    DriverRun script(const std::string& rel, const std::string& name, const std::string& prefix = "") {
        const kit::Entry& e = entry(rel);
        return driver("script " + shell_quote(e.url) + " " + e.sign + " " + shell_quote(e.dlkey) + " " + name,
                      prefix);
    }

    std::vector<sandbox::LogLine> requests(const std::string& path) {
        return kit::requests_to(svc().log(), path);
    }

    // Checks the unit file and also the link that enabling it creates, since either could be left
    // without the other.
    void expect_unit_gone() {
        EXPECT_FALSE(dev().exists("/etc/systemd/system/corvane.service"));
        EXPECT_FALSE(dev().exists("/etc/systemd/system/multi-user.target.wants/corvane.service"));
    }

    std::string status_md5_;
};

// This and the next builders give complete record texts. They are compared as strings, so the
// order of fields and the spacing count.
std::string step(const std::string& name, const std::string& s) {
    return "{\"step\":\"" + s + "\",\"packageName\":\"" + name + "\",\"reqid\":\"" + kReq + "\"}";
}
std::string download0(const std::string& name) {
    return "{\"step\":\"download\",\"packageName\":\"" + name + "\",\"percent\":0,\"reqid\":\"" + kReq +
           "\"}";
}
// In the cases below code is 37120 when the file could not be fetched, 37136 when its digest is
// wrong and 37200 when installing failed.
std::string fail(const std::string& name, long code) {
    return "{\"packageName\":\"" + name + "\",\"errno\":" + std::to_string(code) +
           ",\"result\":\"fail\",\"reqid\":\"" + kReq + "\"}";
}
std::string total(int p) { return "{\"totalPercent\":" + std::to_string(p) + ",\"reqid\":\"" + kReq + "\"}"; }
// Ends after the comma, so a caller can append the next field, as PlainPackageEndToEnd does with
// "completed".
std::string outcome(const std::string& step, const std::string& rc) {
    return "{\"driver\":\"" + step + "\",\"rc\":" + rc + ",";
}

// The installer's own download message, then the download client's message
// pairs (all attempts); returns what follows them. dpkg_tick, when given,
// is the only totalPercent allowed between "update" and the next step
// record (the dpkg ticks of a slow run), and those are dropped.
std::vector<std::string> after_download(const std::vector<std::string>& recs, const std::string& name,
                                        const std::string& dpkg_tick = "") {
    // Takes records apart in three stages: the first message with percent 0, the pairs of download
    // message and total, then the rest. For example, download 0, download 50, total 6, verify,
    // update, tick, updateOK, total 25 comes back as verify, update, updateOK, total 25.
    std::vector<std::string> rest;
    if (recs.empty() || recs[0] != download0(name)) {
        ADD_FAILURE() << "no initial download message";
        return rest;
    }
    const std::string dl = "{\"step\":\"download\",\"packageName\":\"" + name + "\",\"percent\":";
    size_t i = 1;
    // Moves two records at a time. The number of pairs is left open, as it depends on the transfer
    // and on the attempts; no pair at all is accepted.
    for (; i < recs.size() && recs[i].rfind(dl, 0) == 0; i += 2) {
        EXPECT_TRUE(i + 1 < recs.size() && recs[i + 1].rfind("{\"totalPercent\":", 0) == 0)
            << "download message without its total: " << recs[i];
    }
    // Set by the "update" record and kept through the ticks, because continue skips the assignment
    // below. The next record of another kind clears it, so a total after "updateOK" is kept and
    // compared by the caller.
    bool in_dpkg = false;
    for (; i < recs.size(); ++i) {
        if (in_dpkg && recs[i].rfind("{\"totalPercent\":", 0) == 0) {
            // With the default empty dpkg_tick no total can match, so a tick is reported as a
            // failure where the caller expects none.
            EXPECT_EQ(recs[i], dpkg_tick);
            continue;
        }
        in_dpkg = recs[i] == step(name, "update");
        rest.push_back(recs[i]);
    }
    return rest;
}

// Each line appears in err, in this order.
void expect_log_lines(const std::string& err, const std::vector<std::string>& lines) {
    // at moves past each match, so the next line is looked for after it. A missing line leaves at
    // where it was, and the lines after it are still checked.
    size_t at = 0;
    for (const auto& l : lines) {
        size_t p = err.find(l, at);
        EXPECT_NE(p, std::string::npos) << "missing log line (in order): " << l << "\nlog:\n" << err;
        if (p != std::string::npos) at = p + l.size();
    }
}

TEST_F(InstallerTest, PlainPackageEndToEnd) {
    const std::string rel = "pool/foo_1.0_all.deb";
    // s is the size of the published .deb file, not the 3000 bytes of data inside it.
    const long long s = std::stoll(entry(rel).size);
    struct Case {
        const char* what;
        std::string size;  // as given to do_update
        long long completed;
        std::vector<std::string> tail;
        std::string dpkg_tick;
    };
    // 4 × size planned: the download fills 12 %, dpkg's estimate stops a byte
    // short of the size, the installed package counts another 12 %.
    const int tick = static_cast<int>((2 * s - 1) * 100 / (8 * s));
    // Percentages are taken over twice the planned size, here 8s. A finished package counts 2s,
    // and 200 / 8 = 25. The last tick has 2s - 1, which rounds down to 24 once s is above 12. The
    // size argument moves the counter and the percentages only: with 0 or 2^64-1 the same file
    // must still be installed.
    const std::vector<Case> cases = {
        {.what = "with its size",
         .size = entry(rel).size,
         .completed = 2 * s,
         .tail = {step("foo", "verify"), step("foo", "update"), step("foo", "updateOK"), total(25)},
         .dpkg_tick = total(tick)},
        {.what = "size 0: the counter stays, no closing total",
         .size = "0",
         .completed = 0,
         .tail = {step("foo", "verify"), step("foo", "update"), step("foo", "updateOK")},
         .dpkg_tick = total(0)},
        // The counter stops at its largest value and the percentage at the
        // largest int, instead of wrapping.
        {.what = "size 2^64-1: the counter saturates",
         .size = "18446744073709551615",
         .completed = INT64_MAX,
         .tail = {step("foo", "verify"), step("foo", "update"), step("foo", "updateOK"), total(INT_MAX)},
         .dpkg_tick = total(INT_MAX)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs foo absent again, or the checks below would pass on the package left by
        // the row before.
        reset();
        DriverRun r = update(rel, "foo", std::to_string(4 * s), "", c.size);
        EXPECT_EQ(
            r.outcome.rfind(outcome("update", "1") + "\"completed\":" + std::to_string(c.completed) + ",", 0),
            0u)
            << r.outcome;
        EXPECT_EQ(after_download(r.records, "foo", c.dpkg_tick), c.tail);
        EXPECT_EQ(kit::package(dev(), "foo").text(), "1.0 install ok installed");
        EXPECT_EQ(dev().read("/usr/share/foo/data").size(), 3000u);
        // Stored under the url's last component, gone afterwards.
        EXPECT_TRUE(dev().exists("/var/tmp/vark-update"));
        EXPECT_FALSE(dev().exists("/var/tmp/vark-update/foo_1.0_all.deb"));
        // ls -A lists hidden names too, so an empty answer means that no temporary file of any
        // name was left behind.
        EXPECT_EQ(dev().run("ls -A /var/tmp/vark-update").out, "");
        EXPECT_EQ(r.out, "[[ WEXITSTATUS: 0 dpkg ]]\n");
        expect_log_lines(r.err, {"updating 'foo'...", "'foo' update successfully."});
        // Installing a plain package must leave the core tree and the restore unit alone.
        EXPECT_EQ(dev().read("/usr/vark/VERSION"), "1.0\n");
        expect_unit_gone();
    }
}

TEST_F(InstallerTest, DownloadRetries) {
    const std::string rel = "pool/foo_1.0_all.deb";
    const std::string path = "/" + rel;
    {
        SCOPED_TRACE("three failed downloads, then success: one initial message, three pauses");
        // The fault covers the first three requests, so the fourth and last attempt succeeds.
        svc().set_faults(R"({")" + path + R"(":{"reset":100,"count":3}})");
        DriverRun r = update(rel, "foo", "0");
        EXPECT_EQ(r.outcome.rfind(outcome("update", "1"), 0), 0u) << r.outcome;
        EXPECT_EQ(after_download(r.records, "foo", total(0)),
                  (std::vector<std::string>{step("foo", "verify"), step("foo", "update"),
                                            step("foo", "updateOK")}));
        auto reqs = requests(path);
        ASSERT_EQ(reqs.size(), 4u);
        // The first three requests must be logged with a fault and the fourth without, which shows
        // that the success came from the last attempt.
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(reqs[i].fault.empty(), i == 3) << i;
        // 3 s pauses, logged in whole seconds.
        for (size_t i = 1; i < 4; ++i) EXPECT_GE(reqs[i].time - reqs[i - 1].time, 2) << i;
        EXPECT_EQ(kit::package(dev(), "foo").version, "1.0");
    }
    {
        SCOPED_TRACE("four failed downloads: 37120, the file gone, no fifth try");
        reset();
        // A count of 5 outlasts the four attempts, so a fifth request would also fail and show up
        // in the count below.
        svc().set_faults(R"({")" + path + R"(":{"cut":100,"count":5}})");
        DriverRun r = update(rel, "foo", "0");
        EXPECT_EQ(r.outcome.rfind(outcome("update", "0"), 0), 0u) << r.outcome;
        // No "verify" record: a file that was not fetched does not reach the digest check.
        EXPECT_EQ(after_download(r.records, "foo"), std::vector<std::string>{fail("foo", 37120)});
        EXPECT_EQ(requests(path).size(), 4u);
        expect_log_lines(r.err, {"failed to download 'foo'.", "failed to update 'foo'."});
        EXPECT_FALSE(dev().exists("/var/tmp/vark-update/foo_1.0_all.deb"));
        EXPECT_EQ(kit::package(dev(), "foo").text(), "");
        // The failure went to the service too.
        auto errs = requests("/error");
        // One report for the whole update, not one for each failed attempt.
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_NE(errs[0].body.find("37120"), std::string::npos) << errs[0].body;
    }
}

TEST_F(InstallerTest, PlainPackageFailures) {
    {
        SCOPED_TRACE("digest mismatch: another file served");
        // What arrives is a sound package, just not the one the digest belongs to. dpkg would
        // accept it, so bar being absent below shows that the digest check stopped it.
        svc().set_faults(R"({"/pool/foo_1.0_all.deb":{"content":"pool/bar_1.0_all.deb"}})");
        DriverRun r = update("pool/foo_1.0_all.deb", "foo", "0");
        EXPECT_EQ(r.outcome.rfind(outcome("update", "0"), 0), 0u) << r.outcome;
        // The missing "update" record shows that the failure came before the installation began.
        EXPECT_EQ(after_download(r.records, "foo"),
                  (std::vector<std::string>{step("foo", "verify"), fail("foo", 37136)}));
        expect_log_lines(r.err, {"failed to verify 'foo'.", "failed to update 'foo'."});
        EXPECT_FALSE(dev().exists("/var/tmp/vark-update/foo_1.0_all.deb"));
        EXPECT_EQ(kit::package(dev(), "bar").text(), "");
    }
    {
        SCOPED_TRACE("dpkg fails: nothing of the core's safety net is touched");
        reset();
        // The sentinels sit where the core's status copy and restore unit would be. If a failed
        // plain package went through the core's rollback, they would be overwritten, used or
        // removed.
        dev().write("/var/lib/dpkg/status.vark.bak", "sentinel copy\n");
        dev().write("/etc/systemd/system/corvane.service", "sentinel unit\n");
        // Empties the log so that the dependency message found below must come from this run.
        ASSERT_EQ(dev().run(": > /var/log/dpkg.error.log").status, 0);
        DriverRun r = update("pool/broken_1.0_all.deb", "broken", "0");
        EXPECT_EQ(r.outcome.rfind(outcome("update", "0"), 0), 0u) << r.outcome;
        EXPECT_EQ(after_download(r.records, "broken", total(0)),
                  (std::vector<std::string>{step("broken", "verify"), step("broken", "update"),
                                            fail("broken", 37200)}));
        expect_log_lines(r.err, {"failed to install 'broken'.", "failed to update 'broken'."});
        EXPECT_EQ(r.err.find("restoring vark old version"), std::string::npos);
        EXPECT_EQ(r.out, "\x1b[0;31m[[ WEXITSTATUS: 1 dpkg ]]\x1b[0m\n");
        EXPECT_NE(dev().read("/var/log/dpkg.error.log").find("corvane-test-missing"), std::string::npos);
        EXPECT_EQ(dev().read("/var/lib/dpkg/status.vark.bak"), "sentinel copy\n");
        EXPECT_EQ(dev().read("/etc/systemd/system/corvane.service"), "sentinel unit\n");
        EXPECT_EQ(dev().read("/usr/vark/VERSION"), "1.0\n");
        EXPECT_FALSE(dev().exists("/usr/vark.old"));
        EXPECT_FALSE(dev().exists("/var/tmp/vark-update/broken_1.0_all.deb"));
    }
}

// Index of the first line of text holding every needle; -1 when none does.
long line_with(const std::string& text, const std::vector<std::string>& needles) {
    // Returns a line number, not an offset, so that the places of two events in a trace can be
    // compared. All needles must be on the same line, in any order.
    long n = 0;
    for (size_t i = 0; i < text.size(); ++n) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string line = text.substr(i, j - i);
        bool all = true;
        for (const auto& x : needles) all = all && line.find(x) != std::string::npos;
        if (all) return n;
        i = j + 1;
    }
    return -1;
}

// A traced driver: LeakSanitizer cannot run under ptrace, and in the
// sanitizer build it would fail the run at exit.
const std::string kTraced = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq ";

TEST_F(InstallerTest, CorePackageInstalled) {
    // Traced from outside: the status copy and its directory reach the disk
    // before the tree moves, and the move before dpkg starts.
    DriverRun r = update("pool/vark_2.0_all.deb", "vark", "0",
                         kTraced + "-y -s 256 -o /tmp/strace -e trace=fsync,/rename,execve ");
    // -y prints the path beside a descriptor, as in fsync(5</usr>), which is what the needles look
    // for. -s 256 keeps long strings such as the package's path from being cut short.
    const std::string trace = dev().read("/tmp/strace");
    // The ">)" after a path closes it, so the needle for the directory /var/lib/dpkg does not
    // match the copy inside it. "= 0" asks for a call that succeeded.
    const long copy = line_with(trace, {"fsync(", "</var/lib/dpkg/status.vark.bak>)", "= 0"});
    const long dir = line_with(trace, {"fsync(", "</var/lib/dpkg>)", "= 0"});
    const long move = line_with(trace, {"rename", "\"/usr/vark\"", "\"/usr/vark.old\"", "= 0"});
    const long moved = line_with(trace, {"fsync(", "</usr>)", "= 0"});
    // A search along PATH can leave failed execve calls in the trace; ") = 0" picks the one that
    // started dpkg. The options are part of the needle, so a changed command line fails here.
    const long dpkg = line_with(trace, {"execve(",
                                        "[\"dpkg\", \"-i\", \"--force-overwrite\", \"--force-confold\", "
                                        "\"--force-confdef\", \"/var/tmp/vark-update/vark_2.0_all.deb\"]",
                                        ") = 0"});
    // A missing event is -1. copy is tested against 0 and every later one must exceed the one
    // before, so the chain checks presence and order at once.
    EXPECT_TRUE(copy >= 0 && dir > copy && move > dir && moved > move && dpkg > moved)
        << copy << " " << dir << " " << move << " " << moved << " " << dpkg << "\n"
        << trace;
    EXPECT_EQ(r.outcome.rfind(outcome("update", "1"), 0), 0u) << r.outcome;
    EXPECT_EQ(
        after_download(r.records, "vark", total(0)),
        (std::vector<std::string>{step("vark", "verify"), step("vark", "update"), step("vark", "updateOK")}));
    EXPECT_EQ(dev().read("/usr/vark/VERSION"), "2.0\n");
    // The new tree replaced the old one and was not laid over it: a file that 1.0 alone had is
    // gone.
    EXPECT_FALSE(dev().exists("/usr/vark/lib/only-1.0"));
    EXPECT_EQ(kit::package(dev(), "vark").version, "2.0");
    EXPECT_FALSE(dev().exists("/usr/vark.old"));
    EXPECT_FALSE(dev().exists("/var/lib/dpkg/status.vark.bak"));
    expect_unit_gone();
    EXPECT_NE(dev().run("systemctl is-enabled corvane.service").status, 0);
    EXPECT_FALSE(dev().exists("/var/tmp/vark-update/vark_2.0_all.deb"));
    EXPECT_EQ(r.err.find("restoring vark old version"), std::string::npos);
}

TEST_F(InstallerTest, CorePackageRolledBackAtEachGuardedStep) {
    const std::string status_path = "/var/lib/dpkg/status";
    // line is the log text that shows which step failed, and reached_dpkg says whether that step
    // lies after the start of dpkg.
    struct Case {
        const char* what;
        std::string deb;
        std::string setup;   // shell line run before, as root
        std::string prefix;  // in front of the driver
        std::string line;    // the step's log line
        bool reached_dpkg;
    };
    // A status copy cut at a stanza boundary: dpkg would accept it, and
    // restoring it would drop every package after the cut.
    std::string status = dev().read(status_path);
    // Looks from the middle of the file for the blank line that ends a stanza. Adding 2 takes in
    // both newlines: with a blank line at offset 5000 the limit is 5002 bytes, and the cut copy
    // ends with a complete stanza.
    size_t cut = status.find("\n\n", status.size() / 2);
    ASSERT_NE(cut, std::string::npos);
    const std::string fsize = std::to_string(cut + 2);
    // The rows follow the order of the steps. A directory at the unit's path keeps the unit file
    // from being written there. With SIGXFSZ ignored, a write past the size limit fails with an
    // error instead of killing the driver. An immutable /usr/vark cannot be renamed. The last
    // three rows use the bad versions made in fill().
    const std::vector<Case> cases = {
        {.what = "restore unit not enabled",
         .deb = "pool/vark_2.0_all.deb",
         .setup = "mkdir /etc/systemd/system/corvane.service",
         .prefix = "",
         .line = "failed to enable corvane service.",
         .reached_dpkg = false},
        {.what = "status copy fails",
         .deb = "pool/vark_2.0_all.deb",
         .setup = "",
         .prefix = "trap '' XFSZ; prlimit --fsize=" + fsize + " ",
         .line = "failed to backup 'dpkg/status'.",
         .reached_dpkg = false},
        {.what = "core tree cannot be moved",
         .deb = "pool/vark_2.0_all.deb",
         .setup = "chattr +i /usr/vark",
         .prefix = "",
         .line = "failed to rename '/usr/vark' to '/usr/vark.old'.",
         .reached_dpkg = false},
        {.what = "dpkg fails",
         .deb = "pool/vark_2.1_all.deb",
         .setup = "",
         .prefix = "",
         .line = "failed to install 'vark'.",
         .reached_dpkg = true},
        {.what = "web server test fails",
         .deb = "pool/vark_2.2_all.deb",
         .setup = "",
         .prefix = "",
         .line = "failed to test nginx.",
         .reached_dpkg = true},
        {.what = "core self-test fails",
         .deb = "pool/vark_2.3_all.deb",
         .setup = "",
         .prefix = "",
         .line = "failed to test vark.",
         .reached_dpkg = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // The setup has to come after reset(), which would undo it.
        if (!c.setup.empty()) {
            ASSERT_EQ(dev().run(c.setup).status, 0);
        }
        DriverRun r = update(c.deb, "vark", "0", c.prefix);
        EXPECT_EQ(r.outcome.rfind(outcome("update", "0"), 0), 0u) << r.outcome;
        // The records are the same in all six rows, so the log line is what tells the steps apart.
        EXPECT_EQ(
            after_download(r.records, "vark", total(0)),
            (std::vector<std::string>{step("vark", "verify"), step("vark", "update"), fail("vark", 37200)}));
        expect_log_lines(r.err, {c.line, "failed to update 'vark'.", "restoring vark old version..."});
        // dpkg's status line is on standard output only if dpkg was run, so this shows whether the
        // update stopped before or after it.
        EXPECT_EQ(r.out.find("[[ WEXITSTATUS: ") != std::string::npos, c.reached_dpkg) << r.out;
        // The old tree, the old status, no unit, no leftovers.
        dev().run("chattr -i /usr/vark");
        EXPECT_EQ(dev().read("/usr/vark/VERSION"), "1.0\n");
        EXPECT_TRUE(dev().exists("/usr/vark/lib/only-1.0"));
        EXPECT_FALSE(dev().exists("/usr/vark.old"));
        // Compares with the sum taken in reset(): the status file must be the same byte for byte,
        // not just name the old version.
        EXPECT_EQ(md5(status_path), status_md5_);
        EXPECT_EQ(kit::package(dev(), "vark").version, "1.0");
        EXPECT_FALSE(dev().exists("/var/lib/dpkg/status.vark.bak"));
        EXPECT_FALSE(dev().exists("/var/lib/dpkg/status.vark.bak2"));
        expect_unit_gone();
        // substr(5) drops "pool/" and leaves the name the download was stored under.
        EXPECT_FALSE(dev().exists("/var/tmp/vark-update/" + c.deb.substr(5)));
    }
}

TEST_F(InstallerTest, Scripts) {
    // rc is the script's own exit status, or -1 when the script was not run. records leaves out
    // the driver's outcome, so an empty list means that do_script sent nothing.
    struct Case {
        const char* what;
        std::string rel, name, faults;
        std::string rc;
        std::vector<std::string> records;
        std::string log_line;  // empty: no failure line
        bool ran;
        std::string out;
        size_t requests;
    };
    const std::string red2 = "\x1b[0;31m[[ WEXITSTATUS: 2 /var/tmp/vark-update/exit2.sh ]]\x1b[0m\n";
    // Success sends no record at all. The mismatch row serves a different script that leaves its
    // own marker, and the last row has a fault for one request, so a second try would succeed and
    // be seen in the request count.
    const std::vector<Case> cases = {
        {.what = "exit 0",
         .rel = "scripts/ok.sh",
         .name = "preupdate",
         .faults = "",
         .rc = "0",
         .records = {},
         .log_line = "",
         .ran = true,
         .out = "[[ WEXITSTATUS: 0 /var/tmp/vark-update/ok.sh ]]\n",
         .requests = 1},
        {.what = "exit 2",
         .rel = "scripts/exit2.sh",
         .name = "postupdate",
         .faults = "",
         .rc = "2",
         .records = {fail("postupdate", 2031621)},
         .log_line = "failed to execute script: postupdate.",
         .ran = true,
         .out = red2,
         .requests = 1},
        {.what = "digest mismatch: never run",
         .rel = "scripts/ok.sh",
         .name = "preupdate",
         .faults = R"({"/scripts/ok.sh":{"content":"scripts/evil.sh"}})",
         .rc = "-1",
         .records = {fail("preupdate", 37136)},
         .log_line = "",
         .ran = false,
         .out = "\n\x1b[0;31mverify_file failed: /var/tmp/vark-update/ok.sh\x1b[0m\n",
         .requests = 1},
        {.what = "failed download: no retry",
         .rel = "scripts/ok.sh",
         .name = "preupdate",
         .faults = R"({"/scripts/ok.sh":{"reset":10,"count":1}})",
         .rc = "-1",
         .records = {fail("preupdate", 37120)},
         .log_line = "",
         .ran = false,
         .out = "",
         .requests = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comes before set_faults because reset() clears the faults.
        reset();
        if (!c.faults.empty()) {
            svc().set_faults(c.faults);
        }
        // Traced from outside: whether the script was made executable and run.
        DriverRun r = script(c.rel, c.name, kTraced + "-o /tmp/strace -e trace=/chmod,execve ");
        // substr(8) drops "scripts/". The quotes are part of the text because strace prints paths
        // inside them.
        const std::string local = "\"/var/tmp/vark-update/" + c.rel.substr(8) + "\"";
        const std::string trace = dev().read("/tmp/strace");
        // The file must not even become executable before its digest has been checked; in the rows
        // that fail earlier neither the mode change nor the execve may appear.
        EXPECT_EQ(trace.find(local + ", 0700)") != std::string::npos, c.ran) << trace;
        EXPECT_EQ(trace.find("execve(" + local) != std::string::npos, c.ran) << trace;
        EXPECT_EQ(r.outcome.rfind(outcome("script", c.rc), 0), 0u) << r.outcome;
        EXPECT_EQ(r.records, c.records);
        if (!c.log_line.empty()) {
            expect_log_lines(r.err, {c.log_line});
        } else {
            // This log line belongs to a script that ran and failed, so a failed download or
            // digest check must not produce it.
            EXPECT_EQ(r.err.find("failed to execute script"), std::string::npos);
        }
        EXPECT_EQ(dev().exists("/tmp/script-ran"), c.ran);
        EXPECT_FALSE(dev().exists("/tmp/evil-ran"));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(requests("/" + c.rel).size(), c.requests);
        EXPECT_EQ(dev().run("ls -A /var/tmp/vark-update").out, "");
    }
}

TEST_F(InstallerTest, DownloadDirectoryNotRootsOwn) {
    const std::string dir = settings::kDownloadDir;
    {
        SCOPED_TRACE("made beforehand by another user, with a link planted inside");
        dev().write("/tmp/victim", "victim\n");
        // Run as nobody, so the directory has the wrong owner and is open to everyone. Its link
        // has the name the download will be stored under: writing through it would overwrite
        // /tmp/victim.
        ASSERT_EQ(
            dev()
                .run("mkdir -m 777 " + dir + " && ln -s /tmp/victim " + dir + "/foo_1.0_all.deb", "nobody")
                .status,
            0);
        DriverRun r = update("pool/foo_1.0_all.deb", "foo", "0");
        EXPECT_EQ(r.outcome.rfind(outcome("update", "1"), 0), 0u) << r.outcome << r.err;
        // stat does not follow a link here, so "directory" also shows that the path itself is no
        // longer a link. The same check serves the next block.
        EXPECT_EQ(dev().run("stat -c '%U %a %F' " + dir).out, "root 700 directory\n");
        EXPECT_EQ(dev().read("/tmp/victim"), "victim\n");
        EXPECT_EQ(dev().run("ls -A " + dir).out, "");
    }
    {
        SCOPED_TRACE("a link planted at the path");
        reset();
        // Here the download path itself is a link to another user's directory. The file keep shows
        // whether that directory was emptied through the link.
        ASSERT_EQ(dev()
                      .run("mkdir -m 777 /tmp/elsewhere && echo keep > /tmp/elsewhere/keep && ln -s "
                           "/tmp/elsewhere " +
                               dir,
                           "nobody")
                      .status,
                  0);
        DriverRun r = update("pool/foo_1.0_all.deb", "foo", "0");
        EXPECT_EQ(r.outcome.rfind(outcome("update", "1"), 0), 0u) << r.outcome << r.err;
        EXPECT_EQ(dev().run("stat -c '%U %a %F' " + dir).out, "root 700 directory\n");
        // keep alone remains: nothing was deleted through the link and no download was put there.
        EXPECT_EQ(dev().run("ls -A /tmp/elsewhere").out, "keep\n");
    }
    // Another user's directory holding a file that cannot be deleted: the
    // call fails at once, without downloading, and leaves that file alone.
    const std::string immovable = "mkdir -m 777 " + dir + " && echo x > " + dir + "/foo_1.0_all.deb";
    // Takes the capability to change the immutable flag away from the driver, which as root could
    // otherwise clear it and delete the file.
    const std::string no_immutable = "setpriv --bounding-set -linux_immutable ";
    {
        SCOPED_TRACE("cannot be made afresh: do_update");
        reset();
        // The file is made by nobody first, and the flag is set in a separate call because nobody
        // may not set it.
        ASSERT_EQ(dev().run(immovable, "nobody").status, 0);
        ASSERT_EQ(dev().run("chattr +i " + dir + "/foo_1.0_all.deb").status, 0);
        DriverRun r = update("pool/foo_1.0_all.deb", "foo", "0", no_immutable);
        EXPECT_EQ(r.outcome.rfind(outcome("update", "0"), 0), 0u) << r.outcome;
        // The whole list is compared without after_download(), because even the first download
        // message must be absent.
        EXPECT_EQ(r.records, std::vector<std::string>{fail("foo", 37120)});
        expect_log_lines(r.err, {"failed to download 'foo'.", "failed to update 'foo'."});
        // The directory is dealt with before the network: no request may reach the service.
        EXPECT_TRUE(requests("/pool/foo_1.0_all.deb").empty());
        EXPECT_EQ(dev().read(dir + "/foo_1.0_all.deb"), "x\n");
    }
    {
        SCOPED_TRACE("cannot be made afresh: do_script");
        // Also clears the immutable flag from the block before; without that the directory could
        // not be removed and made again.
        reset();
        ASSERT_EQ(dev().run(immovable, "nobody").status, 0);
        ASSERT_EQ(dev().run("chattr +i " + dir + "/foo_1.0_all.deb").status, 0);
        // The planted file is a package's and not the script's, so it is the directory that makes
        // the call fail, not a clash of names.
        DriverRun r = script("scripts/ok.sh", "preupdate", no_immutable);
        EXPECT_EQ(r.outcome.rfind(outcome("script", "-1"), 0), 0u) << r.outcome;
        // The same code as for a failed download, though nothing was requested.
        EXPECT_EQ(r.records, std::vector<std::string>{fail("preupdate", 37120)});
        EXPECT_TRUE(requests("/scripts/ok.sh").empty());
        EXPECT_EQ(dev().read(dir + "/foo_1.0_all.deb"), "x\n");
        EXPECT_FALSE(dev().exists("/tmp/script-ran"));
    }
}

}  // namespace
