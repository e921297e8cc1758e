// The update run end to end: the real program in a sandbox device, talking
// HTTPS with verification on to the reference update service, installing
// real .deb files with the device's dpkg. One table of runs; each gives the
// device seed, the published repository, the command line and what must
// follow: the exact record stream (download percentages and totalPercent by
// rule), the exit status, the device afterwards, the reboots and the error
// reports the service received.
//
// Runs that change nothing on the device share one device and service; the
// others get a device each.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <yyjson.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/records.h"
#include "sandbox/sandbox.h"
#include "sandbox/service.h"
#include "settings.h"

namespace {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;
using sandbox::shell_quote;

// ---- what the device and the repository hold ----

std::string slurp(const std::string& path) {
    // A file that can't be opened gives an empty string, the same as an empty file, so callers
    // can't tell the two apart by the result alone.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The running kernel's text as the program forms it: release, then the
// version's first word.
std::string running_kernel() {
    // Taken from the test's own uname, so expectations built on it hold only while the sandbox
    // device runs on the same kernel as the test. A release "6.1.0-13-amd64" with the version "#1
    // SMP ..." gives "6.1.0-13-amd64#1". With no space in the version, find returns npos and the
    // whole version is taken.
    struct utsname u;
    uname(&u);
    std::string v = u.version;
    return std::string(u.release) + v.substr(0, v.find(' '));
}

// Stand as the core's own programs in the vark packages: the updater's self-test runs them, and
// their exit status decides whether the new core stays.
const char* const kOk = "#!/bin/sh\nexit 0\n";
const char* const kFail = "#!/bin/sh\nexit 1\n";
// A self-test that cuts the updater off the way a power loss does: after
// dpkg has finished, before the tests have passed. The run lock holds the
// updater's pid.
const char* const kPowerCut = "#!/bin/sh\nkill -9 \"$(cat /run/vark_corvane.pid)\"\nexit 0\n";

// The files of one vark package. The two test arguments are whole script texts, put where the
// core's nginx and vark programs sit, so each package version can pass, fail or cut off its
// self-test. In build_world only 1.0 carries the updater: it is the version the tests update from,
// so its tree is the one that ends up in /usr/vark.old and has to run the restore.
std::map<std::string, std::string> vark_files(const std::string& version, const char* nginx_test,
                                              const char* vark_test, bool with_updater) {
    std::map<std::string, std::string> f = {{"usr/vark/VERSION", version + "\n"},
                                            {"usr/vark/nginx/sbin/nginx", nginx_test},
                                            {"usr/vark/bin/vark", vark_test}};
    // The restore unit runs the updater kept in the saved tree.
    if (with_updater) f["usr/vark/bin/corvane"] = slurp(CORVANE_BIN);
    return f;
}

// Every package a case can seed or offer, built once per test program.
void build_world(Repo& repo) {
    for (const char* v : {"1.0", "2.0"}) {
        // The VERSION file gives each version a different content on disk. app-b needs app-a of at
        // least its own version, so real dpkg also objects when app-b 2.0 is installed before
        // app-a 2.0; the order is not checked by the record stream alone.
        repo.add_deb("app-a", v, {{"usr/share/app-a/VERSION", std::string(v) + "\n"}});
        repo.add_deb("app-b", v, {{"usr/share/app-b/VERSION", std::string(v) + "\n"}},
                     std::string("Depends: app-a (>= ") + v + ")\n");
    }
    repo.add_deb("linux-image-test", "6.1.99-1", {{"usr/share/linux-image-test/VERSION", "6.1.99\n"}});
    // 1.0 is the starting core and 2.0 the good update. 2.1 fails in the vark program's test,
    // which must end in a rollback to 1.0. 2.2 kills the updater from the nginx test, which leaves
    // the new tree in place with a restore pending.
    repo.add_deb("vark", "1.0", vark_files("1.0", kOk, kOk, true));
    repo.add_deb("vark", "2.0", vark_files("2.0", kOk, kOk, false));
    repo.add_deb("vark", "2.1", vark_files("2.1", kOk, kFail, false));
    repo.add_deb("vark", "2.2", vark_files("2.2", kPowerCut, kOk, false));
    // The file this script leaves behind is how the tests tell that a script ran; cases that must
    // stop early check that it is absent. The other script's exit status 3 is simply a status
    // other than zero.
    repo.add_file("scripts/ok.sh", "#!/bin/sh\ntouch /var/log/script-ran\n");
    repo.add_file("scripts/fail.sh", "#!/bin/sh\nexit 3\n");
}

// The program's next version as the device would get it: the corvane
// package 1.0.14 that `make deb` makes of this tree with this build's update
// key (CORVANE_NEXT_DEB), as pool/corvane_1.0.14_bin.deb; and the same
// package with the program moved to /usr/sbin, as ..._sbin.deb, for a
// program installed there.
void add_next_program(Repo& repo) {
    // The ASSERT macros return from the enclosing function, so a helper that uses them must return
    // void. This one stops before the shell command is built when the build supplied no package.
    ASSERT_STRNE(CORVANE_NEXT_DEB, "") << "configured with CORVANE_NEXT_PACKAGE=OFF: no newer package";
    std::string pool = repo.dir() + "/pool";
    std::string tree = repo.dir() + "/.build-corvane-sbin";
    std::string q = shell_quote(pool), t = shell_quote(tree);
    // The first package is copied as it is, then unpacked with its control files, changed and
    // built again. Moving the program leaves its checksum valid but not its path, so only the path
    // in DEBIAN/md5sums is edited; the pattern includes the two spaces before the path and the end
    // of the line, so no other entry matches. --root-owner-group makes the files root's whoever
    // runs the test. The steps are joined with &&, so the first failure gives the whole command a
    // status other than zero.
    std::string cmd = "mkdir -p " + q + " && cp " + shell_quote(CORVANE_NEXT_DEB) + " " + q +
                      "/corvane_1.0.14_bin.deb && dpkg-deb -R " + q + "/corvane_1.0.14_bin.deb " + t +
                      " && mkdir -p " + t + "/usr/sbin && mv " + t + "/usr/bin/corvane " + t +
                      "/usr/sbin/corvane && sed -i 's|  usr/bin/corvane$|  usr/sbin/corvane|' " + t +
                      "/DEBIAN/md5sums && dpkg-deb --root-owner-group -b " + t + " " + q +
                      "/corvane_1.0.14_sbin.deb >/dev/null && rm -rf " + t;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Relative to the repository's directory, in the form the manifests use: pool("app-a", "1.0")
// gives "pool/app-a_1.0_all.deb". The corvane packages end in _bin or _sbin instead and can't be
// named through it.
std::string pool(const std::string& name, const std::string& version) {
    return "pool/" + name + "_" + version + "_all.deb";
}

// Installs world packages on the device through dpkg.
void dpkg_install(Device& dev, Repo& repo, const std::vector<std::pair<std::string, std::string>>& pkgs) {
    // dpkg -i without a file is an error, so a case with no seed has to leave here.
    if (pkgs.empty()) return;
    std::string files;
    for (const auto& [n, v] : pkgs) {
        // The packages are copied into the device first, because dpkg runs inside it and works on
        // the device's paths.
        dev.seed(repo.dir() + "/" + pool(n, v), "/root/seed/" + n + "_" + v + ".deb");
        files += " /root/seed/" + n + "_" + v + ".deb";
    }
    // One dpkg call for all files lets dpkg configure them in the order their dependencies need;
    // with a call each, the order of the seed list would matter for app-b. The copies are removed
    // so the run starts without them.
    Result r = dev.run("dpkg -i" + files + " >/dev/null 2>&1 && rm -rf /root/seed");
    ASSERT_EQ(r.status, 0) << r.err;
}

// Gives an empty string for a package dpkg doesn't know, since only the error output is dropped
// and the status isn't looked at. Tests use "" to mean not installed. It reads dpkg's database,
// not the files, so the core's tests also read /usr/vark/VERSION.
std::string installed_version(Device& dev, const std::string& pkg) {
    return dev.run("dpkg-query -W -f='${Version}' " + pkg + " 2>/dev/null").out;
}

// ---- records ----

std::string rq(const std::string& inner) { return "{" + inner + ",\"reqid\":\"R\"}"; }
// Records are compared as text, so the order of the members counts: package name, code, result,
// then the request id that rq adds. fail(2031620, "app-b") gives
// {"packageName":"app-b","errno":2031620,"result":"fail","reqid":"R"}; without a package the first
// member is left out.
std::string fail(unsigned code, const std::string& pkg = "") {
    std::string c = "\"errno\":" + std::to_string(code) + ",\"result\":\"fail\"";
    return rq(pkg.empty() ? c : "\"packageName\":\"" + pkg + "\"," + c);
}
// The closing record of a good run. "reboot" appears only when a restart follows, and then between
// the result and the request id; it is left out rather than sent as false.
std::string succ(bool reboot = false) {
    return rq(reboot ? "\"result\":\"succ\",\"reboot\":true" : "\"result\":\"succ\"");
}
std::string step(const std::string& s) { return rq("\"step\":\"" + s + "\""); }
// Differs from step() by the package name after the step; steps that belong to the whole run, such
// as preUpdate or fixapt, carry none.
std::string pkg_step(const std::string& s, const std::string& pkg) {
    return rq("\"step\":\"" + s + "\",\"packageName\":\"" + pkg + "\"");
}
// A package's steps up to its installation.
std::vector<std::string> until_update(const std::string& pkg) {
    // Only the 0 percent record is listed for the download, because fixed_records drops the later
    // ones after checking them. The list ends at "update", so it fits an installation that began
    // and did not succeed, or was cut off.
    return {rq("\"step\":\"download\",\"packageName\":\"" + pkg + "\",\"percent\":0"),
            pkg_step("verify", pkg), pkg_step("update", pkg)};
}
std::vector<std::string> installed(const std::string& pkg) {
    auto v = until_update(pkg);
    v.push_back(pkg_step("updateOK", pkg));
    return v;
}
// Joins record lists in the order given, so a case can mix whole packages with single records:
// cat({installed("app-a"), {succ()}}) is four package records and the closing one.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A check run's result document when there is nothing to update.
const char* const kNothingToList = "{\"reqid\":\"R\",\"result\":\"succ\"}";

// Owns a parsed document for one scope; values reached through root() point into it and must not
// outlive it. A text that doesn't parse leaves d null, which yyjson's root, lookup and free
// functions accept, so lookups then give null instead of crashing.
struct JsonDoc {
    yyjson_doc* d;
    explicit JsonDoc(const std::string& s) : d(yyjson_read(s.data(), s.size(), 0)) {}
    ~JsonDoc() { yyjson_doc_free(d); }
    yyjson_val* root() const { return yyjson_doc_get_root(d); }
};

// Leaves out the records whose number depends on timing (download progress
// past 0 percent, totalPercent), after checking their rules: each package's
// percentages rise to at most 100, totalPercent never falls within one
// process and stays within 0..100 (a re-run after a self-update starts again).
std::vector<std::string> fixed_records(const std::vector<std::string>& recs, std::string& broken) {
    std::vector<std::string> out;
    // The latest percentage of each package. An entry exists only once that package's 0 percent
    // record was seen, which is how a download that starts at another number is noticed.
    std::map<std::string, long long> last_percent;
    // Below any valid value, so a first totalPercent of 0 is no fall.
    long long last_total = -1;
    for (const std::string& t : recs) {
        JsonDoc j(t);
        if (!j.d || !yyjson_is_obj(j.root())) {
            // Collected as text instead of failing at once, so one run reports all its broken
            // rules together with the other comparisons in check_outcome.
            broken += "not a JSON object: " + t + "\n";
            continue;
        }
        yyjson_val* s = yyjson_obj_get(j.root(), "step");
        yyjson_val* p = yyjson_obj_get(j.root(), "percent");
        yyjson_val* total = yyjson_obj_get(j.root(), "totalPercent");
        if (s && yyjson_equals_str(s, "download") && p) {
            std::string pkg = yyjson_get_str(yyjson_obj_get(j.root(), "packageName"));
            long long v = yyjson_get_sint(p);
            // The first 0 percent record is kept, as it comes whatever the timing. A second 0 goes
            // on to the rule below: it passes while the last value is still 0 and breaks the order
            // once the download has moved on.
            if (v == 0 && !last_percent.count(pkg)) {
                last_percent[pkg] = 0;
                out.push_back(t);
                continue;
            }
            // The percentages 0, 35, 35, 100 pass, and only the 0 is kept; 0, 60, 40 is noted at
            // 40, and a stream that begins at 35 is noted at 35. Equal values are allowed.
            if (!last_percent.count(pkg) || v < last_percent[pkg] || v > 100)
                broken += "download percent out of order: " + t + "\n";
            last_percent[pkg] = v;
            continue;
        }
        if (total) {
            long long v = yyjson_get_sint(total);
            if (v < 0 || v > 100) broken += "totalPercent out of range: " + t + "\n";
            // A drop to exactly 0 is taken as a new process starting its count: 10, 55, 0, 20
            // passes, while 55, 54 is noted.
            if (v < last_total && v != 0) broken += "totalPercent fell: " + t + "\n";
            last_total = v;
            continue;
        }
        // A download record without a percentage resets the package's count, so a following 0
        // percent record is kept again as a first one. The record itself stays in the result and
        // has to be expected by the case.
        if (s && yyjson_equals_str(s, "download"))
            last_percent.erase(yyjson_get_str(yyjson_obj_get(j.root(), "packageName")));
        out.push_back(t);
    }
    return out;
}

// The update-config as published, without its signature.
std::string published_document(Repo& repo) {
    // The signature is the last 256 bytes of the file. A body shorter than that is returned whole,
    // so the subtraction can't wrap; a body of 302 bytes gives its first 46.
    std::string all = slurp(repo.update_config_path());
    return all.size() >= 256 ? all.substr(0, all.size() - 256) : all;
}

// Compact text of a top-level entry ("kernel", or "packages" index i).
std::string entry_text(const std::string& doc, const char* key, long index = -1) {
    // The entry is parsed and written again without spaces, its members in the order of the
    // document. The default index of -1 means the value of the key itself; from 0 up the value is
    // taken as an array. A missing entry gives an empty string.
    JsonDoc j(doc);
    yyjson_val* v = yyjson_obj_get(j.root(), key);
    if (index >= 0) v = yyjson_arr_get(v, static_cast<size_t>(index));
    char* s = yyjson_val_write(v, 0, nullptr);
    std::string out = s ? s : "";
    // yyjson allocated the text with malloc, as no allocator was passed, so plain free is its
    // counterpart; freeing null is allowed.
    free(s);
    return out;
}
// The listed copy of an entry: the entry with "currentVersion" added.
std::string with_current(const std::string& entry, const std::string& current) {
    // Works on text: the closing brace is cut off and the new member put last, so {"a":1} with
    // "1.0" becomes {"a":1,"currentVersion":"1.0"}. The entry must be an object with at least one
    // member, or the comma would have nothing before it.
    return entry.substr(0, entry.size() - 1) + ",\"currentVersion\":\"" + current + "\"}";
}

// ---- one run ----

struct Outcome {
    // The exit status and the error output. The records do not come from here: they go through a
    // file of their own.
    Result r;
    std::vector<std::string> records;  // fixed records only
    std::string broken;                // stream faults, empty when sound
    // Wall time of the whole command, used to check that a restart is announced with a pause
    // before it.
    double seconds = 0;
};

// Runs one command in the device and gathers what it left behind. The redirection is appended to
// the text, so the command must be a single one: in "a; b" only b would get descriptor 3.
Outcome run_program(Device& dev, const std::string& command) {
    Outcome o;
    auto t0 = std::chrono::steady_clock::now();
    // The old record file is removed first, so a command that fails before it opens the file can't
    // be judged by the records of the run before.
    o.r = dev.run("rm -f /var/log/records; " + command + " 3>/var/log/records");
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    records::Decoded d = records::decode(dev.read("/var/log/records"));
    // A decoding error is noted, and the records decoded up to then are still compared;
    // fixed_records adds its own notes to the same text.
    if (!d.ok) o.broken = d.error + "\n";
    o.records = fixed_records(d.texts, o.broken);
    return o;
}

// The error reports the service received: code, then package name ("" for
// none), in order.
std::vector<std::pair<std::string, std::string>> error_reports(Service& svc) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : svc.log()) {
        if (l.path != "/error") continue;
        // The service judges each report itself; a verdict other than "ok" fails the test here,
        // with the raw request shown.
        EXPECT_EQ(l.verdict, "ok") << l.raw;
        JsonDoc j(l.body);
        yyjson_val* pkg = yyjson_obj_get(j.root(), "ext2");
        // "ext1" holds the code as text and "ext2" the package name. "ext2" may be missing, which
        // becomes "", the same form the cases use for a report about no package; a missing "ext1"
        // also becomes "" instead of a null pointer.
        out.emplace_back(yyjson_get_str(yyjson_obj_get(j.root(), "ext1")) ?: "",
                         pkg ? yyjson_get_str(pkg) : "");
    }
    return out;
}

using Reports = std::vector<std::pair<std::string, std::string>>;

// One run and what must follow from it. Both the shared table and the per-device table use it;
// SharedRuns leaves seed and manifest empty and takes its document from Published.
struct Case {
    // Shown in failures, and for the per-device cases also turned into the test's name by
    // case_name, so it must stay unique after that change.
    const char* name;
    std::vector<std::pair<std::string, std::string>> seed;  // packages installed through dpkg first
    std::string manifest;                                   // published with corvane-publish
    std::string command;                                    // run in the device, records on fd 3
    // A function of the published document, because a listing repeats entries whose contents are
    // known only after publishing. Cases that don't need the document wrap a plain list with
    // fixed().
    std::function<std::vector<std::string>(const std::string& doc)> records;
    // As a shell reports it: a program killed by signal 9 counts as 128 + 9 = 137.
    int status;
    Reports reports;
    // The restart commands the device caught, in order; an empty list means the run must not ask
    // for one.
    std::vector<std::string> reboots;
    std::function<void(Device&, Service&, Repo&)> prepare = {};  // after the seed, before the service
    // Extra checks on the device, run last in check_outcome. It may change the device, since the
    // common comparisons are done by then.
    std::function<void(Device&, const Outcome&)> after = {};
};

auto fixed(std::vector<std::string> v) {
    // The list is captured by value, so the function stays usable after this call has returned and
    // its argument is gone.
    return [v](const std::string&) { return v; };
}

// The comparisons common to both tables. They are EXPECTs, so one failing run shows its stream,
// status, reports and restarts together. The caller must have cleared the service's log just
// before the run, or earlier reports would count as this run's.
void check_outcome(const Case& c, Device& dev, Service& svc, const std::string& doc, const Outcome& o) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.broken, "");
    EXPECT_EQ(o.records, c.records(doc)) << o.r.err;
    EXPECT_EQ(o.r.status, c.status) << o.r.err;
    EXPECT_EQ(error_reports(svc), c.reports);
    EXPECT_EQ(dev.reboots(), c.reboots);
    if (c.after) c.after(dev, o);
}

void expect_no_temp_config(Device& dev) {
    // The downloaded update-config has a name starting with update- in /var/tmp and must be gone
    // however the run ended. Comparing the listing with "" puts the names of leftovers in the
    // failure message.
    EXPECT_EQ(dev.run("ls /var/tmp | grep '^update-' || true").out, "");
}

// ---- runs that change nothing on the device: one device, one service ----

class SharedRuns : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. A document is published before the service is
    // made, so there is a valid one to serve from the start, and the two packages at 1.0 supply
    // the current versions that listings show.
    static void SetUpTestSuite() {
        repo_ = new Repo;
        build_world(*repo_);
        dev_ = new Device;
        dpkg_install(*dev_, *repo_, {{"app-a", "1.0"}, {"app-b", "1.0"}});
        ASSERT_EQ(repo_->publish("{}").status, 0);
        sandbox::ServiceOptions o;
        o.repository = repo_->dir();
        svc_ = new Service(*dev_, o);
    }
    static void TearDownTestSuite() {
        // The reverse of the order in which they were made: the service was built on the device
        // and the repository's directory.
        delete svc_;
        delete dev_;
        delete repo_;
    }
    // Static because GoogleTest makes a new fixture object for each test, and the tests of this
    // suite are to meet the same device. Each test therefore has to set the repository, the faults
    // and the log it needs, as an earlier test may have left others.
    static Repo* repo_;
    static Device* dev_;
    static Service* svc_;
};
Repo* SharedRuns::repo_;
Device* SharedRuns::dev_;
Service* SharedRuns::svc_;

// A hand-made document signed as it is, or one published from a manifest.
struct Published {
    // The manifest goes to publish(), or to publish_raw() when raw is set. A body given in
    // unsigned_body wins over both and replaces the update-config file directly.
    std::string manifest;
    bool raw = false;
    std::string unsigned_body = "";  // served as it is, without a signature
};

TEST_F(SharedRuns, Table) {
    const std::string kernel = running_kernel();
    // Pairs a run with its document and the faults the service is to act out. The prepare function
    // of a Case is not called in this table.
    struct Shared {
        Case c;
        Published pub;
        std::string faults = "{}";
    };
    // A check run that meets a dependency cycle still ends with a result document and status 0,
    // while an unusable kernel entry or document ends with the failure alone and status 1. Code
    // 2031616 stands with a failed download, 2031620 with a document or entry that can't be used.
    // In the body that is no JSON, the 256 '#' take the place of the signature, so with -n it is
    // the text before them that fails.
    std::vector<Shared> cases = {
        {{"check, nothing to update", {}, "", "corvane -r R -p 3", fixed({kNothingToList}), 0, {}, {}},
         {R"({"packages":[{"file":"pool/app-a_1.0_all.deb"}]})"}},
        {{"check without -r, nothing to update",
          {},
          "",
          "corvane -p 3",
          fixed({"{\"result\":\"succ\"}"}),
          0,
          {},
          {}},
         {R"({"packages":[{"file":"pool/app-a_1.0_all.deb"}]})"}},
        {{"check, packages and a kernel update",
          {},
          "",
          "corvane -r R -p 3",
          [kernel](const std::string& doc) {
              // The package order is the point here: app-b is entry 0 and app-a entry 1, but app-b
              // depends on app-a, so entry 1 must be listed first. The document is compared as one
              // text, with the kernel first and the result last.
              return std::vector<std::string>{
                  "{\"kernel\":" + with_current(entry_text(doc, "kernel"), kernel) +
                  ",\"reqid\":\"R\",\"packages\":[" + with_current(entry_text(doc, "packages", 1), "1.0") +
                  "," + with_current(entry_text(doc, "packages", 0), "1.0") + "],\"result\":\"succ\"}"};
          },
          0,
          {},
          {}},
         {R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},{"file":"pool/app-a_2.0_all.deb"}],
              "kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":"6.1.99#1","reboot":2}})"}},
        {{"check, the running kernel in other letter case is no update",
          {},
          "",
          "corvane -r R -p 3",
          fixed({kNothingToList}),
          0,
          {},
          {}},
         {R"({"kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":")" +
          [&] {
              std::string k = kernel;
              // For example "6.1.0-13-amd64#1" becomes "6.1.0-13-AMD64#1". The cast to unsigned
              // char is needed because toupper is undefined for negative values.
              for (char& ch : k) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
              return k;
          }() +
          R"("}})"}},
        {{"check, a kernel entry that already names a current version",
          {},
          "",
          "corvane -r R -p 3",
          fixed({"{\"kernel\":{\"currentVersion\":\"" + kernel +
                 "\",\"version\":\"6.1.99#1\",\"url\":\"u\",\"sign\":\"s\"},\"reqid\":\"R\",\"result\":"
                 "\"succ\"}"}),
          0,
          {},
          {}},
         {R"({"kernel":{"currentVersion":"old","version":"6.1.99#1","url":"u","sign":"s"}})", true}},
        {{"check, another program version offered is no self-update",
          {},
          "",
          "corvane -r R -p 3",
          fixed({kNothingToList}),
          0,
          {},
          {}},
         {R"({"corvane":{"version":"1.0.12","url":"u","sign":"s","packageName":"corvane"}})", true}},
        {{"check, a dependency cycle",
          {},
          "",
          "corvane -r R -p 3",
          fixed({fail(2031620, "app-b"), "{\"reqid\":\"R\",\"errno\":2031620,\"result\":\"fail\"}"}),
          0,
          {{"2031620", "app-b"}},
          {}},
         {R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},
                          {"file":"pool/app-a_2.0_all.deb","depends":["app-b"]}]})"}},
        {{"check, a kernel entry without a text version",
          {},
          "",
          "corvane -r R -p 3",
          fixed({fail(2031620, "kernel")}),
          1,
          {{"2031620", "kernel"}},
          {}},
         {R"({"packages":[],"kernel":{"version":7,"url":"u","sign":"s"}})", true}},
        {{"check, a kernel entry that is null",
          {},
          "",
          "corvane -r R -p 3",
          fixed({fail(2031620, "kernel")}),
          1,
          {{"2031620", "kernel"}},
          {}},
         {R"({"packages":[],"kernel":null})", true}},
        {{"a bad signature",
          {},
          "",
          "corvane -u -r R -p 3",
          fixed({fail(2031620)}),
          1,
          {{"2031620", ""}},
          {}},
         {"", false, std::string(300, ' ') + "{}"}},
        {{"a body under 256 bytes with -n",
          {},
          "",
          "corvane -n -r R -p 3",
          fixed({fail(2031620)}),
          1,
          {{"2031620", ""}},
          {}},
         {"", false, "{\"packages\":[]}"}},
        {{"a body that is no JSON, verification off",
          {},
          "",
          "corvane -n -r R -p 3",
          fixed({fail(2031620)}),
          1,
          {{"2031620", ""}},
          {}},
         {"", false, "not json" + std::string(256, '#')}},
        {{"the update-config download fails",
          {},
          "",
          "corvane -u -r R -p 3",
          fixed({fail(2031616)}),
          1,
          {{"2031616", ""}},
          {}},
         {"{}"},
         R"({"/":{"reset":0}})"},
        {{"repair without fixapt",
          {},
          "",
          "corvane -f -r R -p 3",
          fixed({fail(2031620, "fixapt")}),
          1,
          {{"2031620", "fixapt"}},
          {}},
         {"{}"}},
    };
    for (Shared& s : cases) {
        SCOPED_TRACE(s.c.name);
        if (!s.pub.unsigned_body.empty()) {
            // The temporary stream closes at the end of the statement, so the bytes are on disk
            // before the service copies the repository below.
            std::ofstream(repo_->update_config_path(), std::ios::binary) << s.pub.unsigned_body;
        } else {
            Result p = s.pub.raw ? repo_->publish_raw(s.pub.manifest) : repo_->publish(s.pub.manifest);
            ASSERT_EQ(p.status, 0) << p.err;
        }
        // Hand-made documents carry no serial: each case starts as a device
        // that has seen none.
        sandbox::forget_serials(*dev_);
        // The service answers from its own copy, so without this the run would still get the
        // document of the case before.
        svc_->sync_repository();
        svc_->set_faults(s.faults);
        // Cleared as the last step before the run, so the reports compared afterwards are this
        // run's only.
        svc_->clear_log();
        Outcome o = run_program(*dev_, s.c.command);
        check_outcome(s.c, *dev_, *svc_, published_document(*repo_), o);
        expect_no_temp_config(*dev_);
        // Every case here must leave the device as it was; the next case relies on app-a still
        // being at 1.0.
        EXPECT_EQ(installed_version(*dev_, "app-a"), "1.0");
    }
}

// -T and -H choose the base URL; -H wins over -T. The service's log shows
// which host (and scheme) the update-config was asked of.
TEST_F(SharedRuns, BaseUrlChoice) {
    // Restores an empty document and clears the faults, since the table test may have run before
    // and left its last ones. With "{}" there is nothing to list, so a run differs only in the
    // host it asks.
    ASSERT_EQ(repo_->publish("{}").status, 0);
    svc_->sync_repository();
    svc_->set_faults("{}");
    // Both orders of -T and -H are listed, so the result is shown to depend on which flags are
    // given and not on which comes last.
    struct {
        const char* flags;
        const char* url;
    } cases[] = {{"", settings::kProdUrl},
                 {"-T", settings::kTestUrl},
                 {"-H", settings::kHotfixUrl},
                 {"-T -H", settings::kHotfixUrl},
                 {"-H -T", settings::kHotfixUrl}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        svc_->clear_log();
        Outcome o = run_program(*dev_, std::string("corvane -r R -p 3 ") + c.flags);
        EXPECT_EQ(o.records, std::vector<std::string>{kNothingToList}) << o.r.err;
        std::string host;
        int port;
        bool tls;
        // An ASSERT, because the loop below would otherwise compare with a host and scheme that
        // were not set. The port is filled in too but not compared.
        ASSERT_TRUE(sandbox::url_host_port(c.url, host, port, tls));
        int configs = 0;
        for (const auto& l : svc_->log()) {
            // A query that starts with "rid=" marks a request for the update-config; rfind with
            // position 0 looks only at the start of the text. Other requests are passed over.
            if (l.query.rfind("rid=", 0) != 0) continue;
            ++configs;
            EXPECT_EQ(l.host, host);
            EXPECT_EQ(l.tls, tls);
            EXPECT_EQ(l.path, "/");
        }
        // Exactly one request: none would let the loop above pass without checking anything, and a
        // second would mean that another address was tried too.
        EXPECT_EQ(configs, 1);
        expect_no_temp_config(*dev_);
    }
}

// A file or a link that someone else put at the temporary name is never
// written through, read or deleted: the run ends as a failed download. The
// name is fixed by a file of ours over the kernel's UUID source.
TEST_F(SharedRuns, PlantedTemporaryName) {
    ASSERT_EQ(repo_->publish("{}").status, 0);
    svc_->sync_repository();
    svc_->set_faults("{}");
    // Any fixed value would do, as long as the planted name below is made from the same one: the
    // run then wants to create exactly /var/tmp/update- followed by it.
    const std::string uuid = "0badc0de-0000-4000-8000-000000000001";
    const std::string name = "/var/tmp/update-" + uuid;
    dev_->write("/root/uuid", uuid + "\n");
    ASSERT_EQ(dev_->run("mount --bind /root/uuid /proc/sys/kernel/random/uuid").status, 0);
    // "plant" puts the foreign file in place, and "check" is a shell test that must still succeed
    // after the run. For the file it covers content and owner, for the link both the link itself
    // and the file it points to.
    struct {
        const char* what;
        std::string plant;
        std::string check;
    } cases[] = {
        {"a file of another user", "echo theirs > " + name + " && chown nobody " + name,
         "test \"$(cat " + name + ")\" = theirs && test \"$(stat -c %U " + name + ")\" = nobody"},
        {"a link to a file of root's", "echo precious > /root/target && ln -s /root/target " + name,
         "test -L " + name + " && test \"$(cat /root/target)\" = precious"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(dev_->run(c.plant).status, 0);
        svc_->clear_log();
        Outcome o = run_program(*dev_, "corvane -r R -p 3");
        // The same code as a download that failed on the network, with the report still sent: only
        // the fetch of the document is given up, not the contact with the service.
        EXPECT_EQ(o.records, std::vector<std::string>{fail(2031616)}) << o.r.err;
        EXPECT_EQ(o.r.status, 1);
        EXPECT_EQ(error_reports(*svc_), (Reports{{"2031616", ""}}));
        EXPECT_EQ(dev_->run(c.check).status, 0);
        int configs = 0;
        // Counts the update-config requests: the comparison is made first and adds 1 or 0. None
        // may be sent, so the run has to give up when it can't create its file and not after the
        // answer has come.
        for (const auto& l : svc_->log()) configs += l.query.rfind("rid=", 0) == 0;
        EXPECT_EQ(configs, 0);
        // The device is shared and the next case plants at the same name, so both paths have to be
        // free again.
        dev_->run("rm -f " + name + " /root/target");
    }
    // Taken off before the next mount on the same path; otherwise the mounts would stack, and one
    // umount later would bring this fixed UUID back.
    dev_->run("umount /proc/sys/kernel/random/uuid");
    // A UUID source that yields nothing: a random name of another form.
    ASSERT_EQ(dev_->run("mount --bind /dev/null /proc/sys/kernel/random/uuid").status, 0);
    // Reading /dev/null ends at once, so the program gets no UUID at all. The run must still
    // succeed and clean up after itself.
    Outcome empty = run_program(*dev_, "corvane -r R -p 3");
    EXPECT_EQ(empty.records, std::vector<std::string>{kNothingToList}) << empty.r.err;
    expect_no_temp_config(*dev_);
    dev_->run("umount /proc/sys/kernel/random/uuid");
    // With the kernel's UUIDs back, the run goes through again.
    Outcome o = run_program(*dev_, "corvane -r R -p 3");
    EXPECT_EQ(o.records, std::vector<std::string>{kNothingToList}) << o.r.err;
    expect_no_temp_config(*dev_);
}

// ---- runs that change the device: a device each ----

std::string vark_version_file(Device& dev) {
    // Only the first line, without its line end. A file without one is returned whole, because
    // find then gives npos.
    std::string v = dev.read("/usr/vark/VERSION");
    return v.substr(0, v.find('\n'));
}

void expect_no_core_leftovers(Device& dev) {
    // After a finished core update or a finished rollback none of the safety copies may remain:
    // not the saved tree, not the copies of dpkg's status, info and triggers, and not the unit
    // that would start a restore at the next boot.
    EXPECT_FALSE(dev.exists("/usr/vark.old"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/status.vark.bak"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/info.vark.bak"));
    EXPECT_FALSE(dev.exists("/var/lib/dpkg/triggers.vark.bak"));
    EXPECT_FALSE(dev.exists("/etc/systemd/system/corvane.service"));
}

void expect_download_dir_empty(Device& dev) {
    // -A also shows names that start with a dot. A directory that doesn't exist gives the same
    // empty output, so it passes as well.
    EXPECT_EQ(dev.run("ls -A /var/tmp/vark-update 2>/dev/null").out, "");
}

// Writes a hand-made update-config with the "size" and "installSpace" of the
// first package replaced (the rest as published).
void republish_sizes(Repo& repo, const std::string& size, const std::string& install_space) {
    std::string doc = published_document(repo);
    // Replaces the text of a quoted value at its first occurrence, which is why only the first
    // package changes. The quotes around the key keep "size" from matching inside a longer key. A
    // failed ASSERT leaves just this lambda.
    auto replace = [&doc](const std::string& key, const std::string& value) {
        size_t at = doc.find("\"" + key + "\":\"");
        ASSERT_NE(at, std::string::npos);
        // The 4 covers the two quotes of the key, the colon and the opening quote of the value:
        // "size":" is 4 + 4 = 8 characters, so start is the first character of the value, and end
        // is its closing quote, which stays.
        size_t start = at + key.size() + 4, end = doc.find('"', start);
        doc.replace(start, end - start, value);
    };
    replace("size", size);
    replace("installSpace", install_space);
    // Signed as it stands: going through the publisher again would need a manifest, and the edited
    // numbers are not those of the real file.
    ASSERT_EQ(repo.publish_raw(doc).status, 0);
}

// Mounts a tmpfs on /var/tmp and offers app-a 2.0 with a download size that
// makes the need (size + reserve) equal to the free space plus extra bytes.
void disk_need_vs_free(Device& dev, Repo& repo, long long extra) {
    ASSERT_EQ(
        dev.run("mount -t tmpfs -o size=520m tmpfs /var/tmp && mkdir -m 700 /var/tmp/vark-update").status, 0);
    // Block size and the blocks available to ordinary users, asked of the mounted file system
    // itself, because a tmpfs of 520m need not offer exactly that number of bytes.
    Result f = dev.run("stat -f -c '%S %a' /var/tmp/vark-update");
    unsigned long long bsize = 0, avail = 0;
    ASSERT_EQ(sscanf(f.out.c_str(), "%llu %llu", &bsize, &avail), 2);
    // 524288000 is 500 * 1024 * 1024, the reserve that the run wants on top of the download. With
    // about 545259520 bytes free the size comes to about 20971520. An extra of 0 then makes the
    // need equal to the free space, which must pass, and an extra of 1 must fail.
    long long size = static_cast<long long>(bsize * avail) - 524288000LL + extra;
    ASSERT_GT(size, 0);
    // An install space of 0K keeps the second number out of the sum, so the download size alone
    // decides.
    republish_sizes(repo, std::to_string(size), "0K");
}

// The publisher takes only 0, 1 or 2: the published "reboot" 2 becomes
// 4294967298 in a hand-made update-config.
void reboot_past_32_bits(Device&, Service&, Repo& repo) {
    std::string doc = published_document(repo);
    // Position and length are handled as plain text: "reboot":2 with its quotes is 10 characters,
    // the number replaced below. What follows it, a comma or a brace, stays as it was.
    size_t at = doc.find("\"reboot\":2");
    ASSERT_NE(at, std::string::npos);
    doc.replace(at, 10, "\"reboot\":4294967298");
    ASSERT_EQ(repo.publish_raw(doc).status, 0);
}

// Each row runs on a fresh device, so rows may leave it in any state and their order doesn't
// matter. A full update has the order preUpdate, kernel, packages by dependency, postUpdate,
// closing record. A failing run ends with a fail record and status 1, and its error report names
// the same code and package. The manifests list app-b before app-a, so an installation in list
// order would show.
const Case kDeviceCases[] = {
    {"update, everything current",
     {{"app-a", "2.0"}, {"app-b", "2.0"}},
     R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed({succ()}),
     0,
     {},
     {}},
    {"update, the copies of an earlier core installation go first",
     {{"app-a", "2.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed({succ()}),
     0,
     {},
     {},
     [](Device& dev, Service&, Repo&) {
         // The contents don't matter, only that the paths exist. app-a is already current, so the
         // copies must go even in a run that installs nothing.
         dev.write("/var/lib/dpkg/status.vark.bak", "Package: vark\n");
         dev.write("/var/lib/dpkg/info.vark.bak/vark.list", "/usr/vark\n");
         dev.write("/var/lib/dpkg/triggers.vark.bak/File", "");
     },
     [](Device& dev, const Outcome&) { expect_no_core_leftovers(dev); }},
    {"update, packages in dependency order",
     {{"app-a", "1.0"}, {"app-b", "1.0"}},
     R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("app-a"), installed("app-b"), {succ()}})),
     0,
     {},
     {},
     nullptr,
     [](Device& dev, const Outcome&) {
         // The records show the order of the two installations; these lines show that dpkg really
         // ended with both.
         EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
         EXPECT_EQ(installed_version(dev, "app-b"), "2.0");
         expect_download_dir_empty(dev);
     }},
    // "reboot" is a 64-bit integer that must be 2: one whose low 32 bits
    // are 2 restarts nothing, for the kernel and the repair script alike.
    {"update, a kernel whose reboot is 2 past 32 bits",
     {},
     R"({"kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":"6.1.99#1","reboot":2}})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("linux-image-test"), {succ()}})),
     0,
     {},
     {},
     reboot_past_32_bits},
    {"repair, a fixapt whose reboot is 2 past 32 bits",
     {},
     R"({"fixapt":{"file":"scripts/ok.sh","reboot":2}})",
     "corvane -f -r R -p 3",
     fixed({step("fixapt"), succ()}),
     0,
     {},
     {},
     reboot_past_32_bits},
    {"update, scripts around a kernel and a package",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}],"preupdate":{"file":"scripts/ok.sh"},
         "postupdate":{"file":"scripts/ok.sh"},
         "kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":"6.1.99#1","reboot":1}})",
     "corvane -u -r R -p 3",
     fixed(cat({{step("preUpdate")},
                installed("linux-image-test"),
                installed("app-a"),
                {step("postUpdate"), succ()}})),
     0,
     {},
     {},
     nullptr,
     [](Device& dev, const Outcome&) {
         // This is dpkg's package version. The manifest's "6.1.99#1" has another form because it
         // is compared with the running kernel and not with dpkg's database.
         EXPECT_EQ(installed_version(dev, "linux-image-test"), "6.1.99-1");
         // Both scripts touch the same file, so it shows only that at least one ran; the two step
         // records stand for the pair.
         EXPECT_TRUE(dev.exists("/var/log/script-ran"));
     }},
    {"update, the core package",
     {{"vark", "1.0"}},
     R"({"packages":[{"file":"pool/vark_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("vark"), {succ()}})),
     0,
     {},
     {},
     nullptr,
     [](Device& dev, const Outcome&) {
         // The tree and dpkg's database are checked separately, because a core update saves and
         // replaces both and they must agree at the end.
         EXPECT_EQ(vark_version_file(dev), "2.0");
         EXPECT_EQ(installed_version(dev, "vark"), "2.0");
         expect_no_core_leftovers(dev);
     }},
    {"update, a failing core self-test",
     {{"vark", "1.0"}},
     R"({"packages":[{"file":"pool/vark_2.1_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(cat({until_update("vark"), {fail(37200, "vark")}})),
     1,
     {{"37200", "vark"}},
     {},
     nullptr,
     [](Device& dev, const Outcome& o) {
         // 2.1 had already been unpacked when its test failed, so seeing 1.0 in both places means
         // the saved tree and the saved database were both put back.
         EXPECT_EQ(vark_version_file(dev), "1.0");
         EXPECT_EQ(installed_version(dev, "vark"), "1.0");
         expect_no_core_leftovers(dev);
         EXPECT_NE(o.r.err.find("failed to test vark."), std::string::npos) << o.r.err;
     }},
    {"update, a dependency cycle stops before the script and the kernel",
     {{"app-a", "1.0"}, {"app-b", "1.0"}},
     R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},
                     {"file":"pool/app-a_2.0_all.deb","depends":["app-b"]}],
         "preupdate":{"file":"scripts/ok.sh"},
         "kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":"6.1.99#1"}})",
     "corvane -u -r R -p 3",
     fixed({fail(2031620, "app-b"), fail(2031620)}),
     1,
     {{"2031620", "app-b"}, {"2031620", ""}},
     {},
     nullptr,
     [](Device& dev, const Outcome&) {
         // The manifest offers a working script and a kernel newer than any installed one, so
         // their absence shows that the dependency order is worked out before anything is run or
         // installed.
         EXPECT_FALSE(dev.exists("/var/log/script-ran"));
         EXPECT_EQ(installed_version(dev, "linux-image-test"), "");
     }},
    {"update, an old core tree that cannot be deleted",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed({fail(4096)}),
     1,
     {{"4096", ""}},
     {},
     [](Device& dev, Service&, Repo&) {
         // A mount point can be emptied but not removed.
         ASSERT_EQ(dev.run("mkdir -p /usr/vark /usr/vark.old /srv/old && mount --bind /srv/old /usr/vark.old")
                       .status,
                   0);
     },
     [](Device& dev, const Outcome& o) {
         // The old tree is dealt with before the packages: as it could not be removed, app-a was
         // not touched. /usr/vark exists in this case, which is what makes /usr/vark.old a
         // leftover to delete.
         EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
         EXPECT_NE(o.r.err.find("failed to delete '/usr/vark.old'."), std::string::npos) << o.r.err;
     }},
    {"update, a failing pre-update script",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}],"preupdate":{"file":"scripts/fail.sh"}})",
     "corvane -u -r R -p 3",
     fixed({step("preUpdate"), fail(2031621, "preupdate")}),
     1,
     {{"2031621", "preupdate"}},
     {},
     nullptr,
     [](Device& dev, const Outcome&) { EXPECT_EQ(installed_version(dev, "app-a"), "1.0"); }},
    {"update, free space exactly the need",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("app-a"), {succ()}})),
     0,
     {},
     {},
     [](Device& dev, Service&, Repo& repo) { disk_need_vs_free(dev, repo, 0); },
     [](Device& dev, const Outcome&) { EXPECT_EQ(installed_version(dev, "app-a"), "2.0"); }},
    {"update, free space one byte short",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed({fail(4099)}),
     1,
     {{"4099", ""}},
     {},
     [](Device& dev, Service&, Repo& repo) { disk_need_vs_free(dev, repo, 1); },
     [](Device& dev, const Outcome& o) {
         // One byte too much stops the run before any package step, so neither the installed
         // version nor the download directory changes.
         EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
         expect_download_dir_empty(dev);
         EXPECT_NE(o.r.err.find("system disk is full("), std::string::npos) << o.r.err;
     }},
    {"update, a package asking for a reboot",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb","reboot":2}]})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("app-a"), {succ(true)}})),
     0,
     {},
     {"shutdown -r now"},
     nullptr,
     [](Device&, const Outcome& o) { EXPECT_GE(o.seconds, 3.0); }},
    {"update, /usr/vark.old without /usr/vark is kept",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("app-a"), {succ()}})),
     0,
     {},
     {},
     [](Device& dev, Service&, Repo&) { dev.write("/usr/vark.old/VERSION", "1.0\n"); },
     [](Device& dev, const Outcome&) {
         // Without /usr/vark the saved tree may be the only copy of the core, so it must stay,
         // while the update of other packages goes on. The case with a tree that can't be deleted
         // has both directories and expects the opposite.
         EXPECT_EQ(dev.read("/usr/vark.old/VERSION"), "1.0\n");
         EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
     }},
    {"update, a download directory that cannot be made safe",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed({fail(4096)}),
     1,
     {{"4096", ""}},
     {},
     [](Device& dev, Service&, Repo&) {
         // Another user's directory mounted at the name: it can be emptied
         // but neither removed nor replaced.
         ASSERT_EQ(dev.run("mkdir -p /srv/theirs /var/tmp/vark-update && chown nobody /srv/theirs && "
                           "mount --bind /srv/theirs /var/tmp/vark-update")
                       .status,
                   0);
     },
     [](Device& dev, const Outcome& o) {
         // The run refuses a directory that belongs to someone else instead of downloading into
         // it, so app-a stays at its old version.
         EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
         EXPECT_NE(o.r.err.find("unsafe download directory '/var/tmp/vark-update'."), std::string::npos)
             << o.r.err;
     }},
    {"repair, with fixapt",
     {},
     R"({"fixapt":{"file":"scripts/ok.sh"}})",
     "corvane -f -r R -p 3",
     fixed({step("fixapt"), succ()}),
     0,
     {},
     {},
     nullptr,
     [](Device& dev, const Outcome&) { EXPECT_TRUE(dev.exists("/var/log/script-ran")); }},
    {"repair, with fixapt asking for a reboot",
     {},
     R"({"fixapt":{"file":"scripts/ok.sh","reboot":2}})",
     "corvane -f -r R -p 3",
     fixed({step("fixapt"), succ(true)}),
     0,
     {},
     {"shutdown -r now"},
     nullptr,
     [](Device&, const Outcome& o) { EXPECT_GE(o.seconds, 3.0); }},
    {"self-update to 1.0.14, and the new program goes on",
     {{"app-a", "1.0"}},
     R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb"},"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("corvane"), installed("app-a"), {succ()}})),
     0,
     {},
     {},
     nullptr,
     [](Device& dev, const Outcome&) {
         // The record stream runs on over the change of program: the new corvane writes to the
         // same descriptor and installs app-a, and the closing record appears once.
         EXPECT_EQ(dev.run("corvane -V").out, "1.0.14\n");
         EXPECT_EQ(installed_version(dev, "corvane"), "1.0.14");
         EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
     }},
    {"self-update switched off with -L",
     {{"app-a", "1.0"}},
     R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb"},"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -L -r R -p 3",
     fixed(cat({installed("app-a"), {succ()}})),
     0,
     {},
     {},
     nullptr,
     [](Device& dev, const Outcome&) {
         EXPECT_EQ(dev.run("corvane -V").out, std::string(settings::kVersion) + "\n");
         // The device's program was not installed as a package, so dpkg knows no corvane until a
         // self-update installs one; "" shows that none took place.
         EXPECT_EQ(installed_version(dev, "corvane"), "");
     }},
    {"self-update loop guard, program at /usr/bin/corvane",
     {{"app-a", "1.0"}},
     R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb","version":"1.0.15"},
         "packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("corvane"), {fail(2031620, "corvane")}})),
     1,
     {{"2031620", "corvane"}},
     {},
     nullptr,
     [](Device& dev, const Outcome&) {
         // The document offers 1.0.15, but the package holds 1.0.14. After the installation the
         // new program still finds a version other than its own on offer; installing again would
         // go on without end. It must fail with one installation done and app-a still at 1.0.
         EXPECT_EQ(dev.run("corvane -V").out, "1.0.14\n");
         EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
     }},
    {"self-update loop guard, program at /usr/sbin/corvane",
     {{"app-a", "1.0"}},
     R"({"corvane":{"file":"pool/corvane_1.0.14_sbin.deb","version":"1.0.15"},
         "packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "/usr/sbin/corvane -u -r R -p 3",
     fixed(cat({installed("corvane"), {fail(2031620, "corvane")}})),
     1,
     {{"2031620", "corvane"}},
     {},
     [](Device& dev, Service&, Repo&) {
         // The command names /usr/sbin/corvane, and the package used in this case puts its program
         // there too, so the program that is replaced is the one that was started.
         ASSERT_EQ(dev.run("mv /usr/bin/corvane /usr/sbin/corvane").status, 0);
     },
     [](Device& dev, const Outcome&) {
         EXPECT_EQ(dev.run("/usr/sbin/corvane -V").out, "1.0.14\n");
         EXPECT_EQ(installed_version(dev, "app-a"), "1.0");
     }},
    {"update, a restore unit whose program is gone",
     {{"app-a", "1.0"}},
     R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(cat({installed("app-a"), {succ()}})),
     0,
     {},
     {},
     [](Device& dev, Service&, Repo&) {
         // Enabled, but /usr/vark.old is not there: nothing to restore.
         dev.write("/etc/systemd/system/corvane.service",
                   "[Unit]\nDescription=vark corvane service\n[Service]\nType=oneshot\n"
                   "ExecStart=/usr/vark.old/bin/corvane -R\nRemainAfterExit=yes\n[Install]\n"
                   "WantedBy=multi-user.target\n");
         // Enabling makes the link in multi-user.target.wants, so there are two things to remove;
         // the checks afterwards look for both.
         ASSERT_EQ(dev.run("systemctl enable corvane.service").status, 0);
     },
     [](Device& dev, const Outcome& o) {
         // The message names both the unit and the missing program. The run then removes the unit
         // and goes on, unlike a run that finds a restore it could still carry out.
         EXPECT_NE(o.r.err.find("restore unit '/etc/systemd/system/corvane.service' names a missing program "
                                "'/usr/vark.old/bin/corvane'; removing the unit."),
                   std::string::npos)
             << o.r.err;
         EXPECT_FALSE(dev.exists("/etc/systemd/system/corvane.service"));
         EXPECT_FALSE(dev.exists("/etc/systemd/system/multi-user.target.wants/corvane.service"));
         EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
     }},
    {"an interrupted core installation, then the next boot",
     {{"vark", "1.0"}},
     R"({"packages":[{"file":"pool/vark_2.2_all.deb"}]})",
     "corvane -u -r R -p 3",
     fixed(until_update("vark")),
     128 + 9,
     {},
     {},
     nullptr,
     [](Device& dev, const Outcome&) {
         // Cut off during the self-tests, after dpkg: the new tree in place,
         // the old one saved, the restore unit enabled.
         EXPECT_EQ(vark_version_file(dev), "2.2");
         EXPECT_EQ(dev.read("/usr/vark.old/VERSION"), "1.0\n");
         EXPECT_EQ(dev.run("systemctl is-enabled corvane.service").out, "enabled\n");
         // The next boot: systemd runs the unit's command.
         Result boot = dev.run("sh -c \"$(sed -n 's/^ExecStart=//p' /etc/systemd/system/corvane.service)\"");
         // The command comes from the unit file itself, so its text is tested along with the
         // restore. It starts the updater in /usr/vark.old, as the new tree of 2.2 carries none.
         EXPECT_EQ(boot.status, 0) << boot.err;
         EXPECT_EQ(vark_version_file(dev), "1.0");
         EXPECT_EQ(installed_version(dev, "vark"), "1.0");
         expect_no_core_leftovers(dev);
         // The row's own list of reboots is empty and was compared before this function ran, so
         // the single restart seen here was asked for by the restore.
         EXPECT_EQ(dev.reboots(), std::vector<std::string>{"shutdown -r now"});
     }},
};

// GoogleTest finds this by argument type, so it has to be in the same namespace as Case. Without
// it a failure would show the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DeviceRuns : public ::testing::TestWithParam<Case> {};

// The order matters: packages are built before the manifest that names them is published, the seed
// is installed before the run can look at versions, and the service is made after there is a
// document to serve. The objects are destroyed in reverse, the service first.
void run_case(const Case& c) {
    Repo repo;
    build_world(repo);
    // Only rows that offer the next program need it, so the others also work in a build without
    // that package.
    if (c.manifest.find("corvane_1.0.14") != std::string::npos) add_next_program(repo);
    Device dev;
    dpkg_install(dev, repo, c.seed);
    Result p = repo.publish(c.manifest);
    ASSERT_EQ(p.status, 0) << p.err;
    sandbox::ServiceOptions opt;
    opt.repository = repo.dir();
    Service svc(dev, opt);
    if (c.prepare) {
        // prepare may publish again: the service then copies the repository anew.
        c.prepare(dev, svc, repo);
        svc.sync_repository();
    }
    // Whatever prepare caused at the service is dropped, so only the run's own reports are
    // compared.
    svc.clear_log();
    Outcome o = run_program(dev, c.command);
    // Read only now, after prepare may have published something else, so the expectations see the
    // document that the run was given.
    check_outcome(c, dev, svc, published_document(repo), o);
    expect_no_temp_config(dev);
}

TEST_P(DeviceRuns, Run) { run_case(GetParam()); }

// A self-update started through the watcher: its parent is
// /usr/bin/corvane-watch, which is not the program, so the new version is
// installed and run.
TEST(WatchedRun, SelfUpdateThroughTheWatcher) {
    Repo repo;
    build_world(repo);
    add_next_program(repo);
    Device dev;
    // Copied in beside the program under the name the command below uses.
    dev.seed(WATCH_BIN, "/usr/bin/corvane-watch");
    dpkg_install(dev, repo, {{"app-a", "1.0"}});
    ASSERT_EQ(repo.publish(R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb"},
                               "packages":[{"file":"pool/app-a_2.0_all.deb"}]})")
                  .status,
              0);
    sandbox::ServiceOptions opt;
    opt.repository = repo.dir();
    Service svc(dev, opt);
    // What follows the "--" is the command line for the program. The records are not read from
    // descriptor 3 here: the watcher's --json output on stdout takes their place, which is why
    // run_program isn't used.
    Result r = dev.run("corvane-watch --json -- -u -r R");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // back() on an empty vector is undefined, so the test has to stop here when there was no
    // output.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("\"result\":\"succ\""), std::string::npos) << r.out;
    // The last line alone would not show an error reported earlier in the stream, so the whole
    // output is searched.
    EXPECT_EQ(r.out.find("\"errno\""), std::string::npos) << r.out;
    EXPECT_EQ(dev.run("corvane -V").out, "1.0.14\n");
    EXPECT_EQ(installed_version(dev, "app-a"), "2.0");
    EXPECT_TRUE(error_reports(svc).empty());
    expect_no_temp_config(dev);
}

// ---- a core restore pending or failed ----

// What a run must leave alone while a core restore waits: both trees,
// dpkg's database and the unit.
std::string core_fingerprint(Device& dev) {
    // One line for each path with its size and modification time, sorted because find gives no
    // fixed order. dpkg's lock files are left out, as using the lock may touch them without
    // changing any data. The checksum of the status file adds its contents, the part the restore
    // depends on most. Paths that don't exist are passed over, so the trees may be missing.
    return dev
        .run("find /usr/vark /usr/vark.old /var/lib/dpkg /etc/systemd/system -path /var/lib/dpkg/lock\\* -prune "
             "-o -printf '%p %s %T@\\n' 2>/dev/null | sort; sha256sum /var/lib/dpkg/status")
        .out;
}

void boot_restore_unit(Device& dev) {
    // Does what systemd would do at boot: it takes the command from the unit and runs it in a
    // shell. It checks only the command's status; the caller has to check what the restore brought
    // back.
    Result boot = dev.run("sh -c \"$(sed -n 's/^ExecStart=//p' /etc/systemd/system/corvane.service)\"");
    EXPECT_EQ(boot.status, 0) << boot.err;
}

// A core update cut off after dpkg leaves a restore pending: update and
// repair runs stop and touch nothing, a check run still answers; after the
// boot's restore the update run goes on.
TEST(CoreRestore, PendingRestoreStopsUpdateAndRepairRunsUntilTheBoot) {
    Repo repo;
    build_world(repo);
    Device dev;
    dpkg_install(dev, repo, {{"vark", "1.0"}});
    // The document has work for both kinds of run, a core package for -u and a script for -f, so a
    // run that does nothing does so because of the pending restore.
    ASSERT_EQ(repo.publish(R"({"packages":[{"file":"pool/vark_2.2_all.deb"}],"fixapt":{"file":"scripts/ok.sh"}})")
                  .status,
              0);
    sandbox::ServiceOptions opt;
    opt.repository = repo.dir();
    Service svc(dev, opt);
    // The status 137 shows that the updater was killed in its self-test; had the installation
    // ended in some other way, no restore would be pending and the rest would prove nothing. The
    // records are thrown away, as the device table already checks them.
    ASSERT_EQ(dev.run("corvane -u -p 1 >/dev/null 2>&1").status, 128 + 9);
    ASSERT_EQ(dev.run("systemctl is-enabled corvane.service").out, "enabled\n");
    const std::string before = core_fingerprint(dev);
    for (const char* cmd : {"corvane -u -r R -p 3", "corvane -f -r R -p 3"}) {
        SCOPED_TRACE(cmd);
        Outcome o = run_program(dev, cmd);
        EXPECT_EQ(o.records, std::vector<std::string>{fail(4096)});
        EXPECT_EQ(o.r.status, 1);
        EXPECT_NE(o.r.err.find("a core restore is pending; a reboot completes it."), std::string::npos) << o.r.err;
        // Compared after each command, so a change is blamed on the run that made it.
        EXPECT_EQ(core_fingerprint(dev), before);
    }
    EXPECT_FALSE(dev.exists("/var/log/script-ran"));
    // A check run only lists, so it may answer while the restore waits, but the comparison that
    // follows holds it to the same rule of changing nothing.
    EXPECT_EQ(run_program(dev, "corvane -r R -p 3").r.status, 0);
    EXPECT_EQ(core_fingerprint(dev), before);

    boot_restore_unit(dev);
    EXPECT_EQ(vark_version_file(dev), "1.0");
    EXPECT_EQ(installed_version(dev, "vark"), "1.0");
    // 2.2 would kill the updater again, so a core that passes its tests is published for the
    // second half. The service needs the new copy before the next run.
    ASSERT_EQ(repo.publish(R"({"packages":[{"file":"pool/vark_2.0_all.deb"}]})").status, 0);
    svc.sync_repository();
    Outcome o = run_program(dev, "corvane -u -r R -p 3");
    EXPECT_EQ(o.records, cat({installed("vark"), {succ()}})) << o.r.err;
    EXPECT_EQ(vark_version_file(dev), "2.0");
    EXPECT_EQ(installed_version(dev, "vark"), "2.0");
    expect_no_core_leftovers(dev);
}

// A restore that gave up leaves its marker; the next update or repair run
// tries it once more while dpkg's status file is the one it left.
struct MarkerCase {
    // One start from the same base device: "before" brings it into the state to test, and the
    // other members say what the next run must do with the marker.
    const char* name;
    const char* manifest;
    const char* before;   // shell line in the device before the run
    const char* command;  // records on fd 3
    // The last record also decides the expected exit status: 0 when it is a success, otherwise 1.
    std::vector<std::string> records;
    bool restored;  // the retry brought the old core back
    // Text that must appear in the error output. It tells apart the outcomes that share code 4096:
    // a retry that failed, a database that changed, and a copy that dpkg refused.
    const char* log;
};

TEST(CoreRestore, FailedRestoreMarkerMetByTheNextRun) {
    // The failed restore is made once on a base device and then copied for each case, so the cases
    // start alike and don't depend on one another.
    Repo repo;
    build_world(repo);
    add_next_program(repo);
    // The base: a core update 1.0 -> 2.2 cut off after dpkg, then a boot
    // whose restore could not move /usr/vark.old back.
    Device base;
    dpkg_install(base, repo, {{"vark", "1.0"}, {"app-a", "1.0"}});
    ASSERT_EQ(repo.publish(R"({"packages":[{"file":"pool/vark_2.2_all.deb"}]})").status, 0);
    {
        // In a block of its own, so this service is gone before the device is used further and
        // copied; each case makes its own service on its copy.
        sandbox::ServiceOptions opt;
        opt.repository = repo.dir();
        Service svc(base, opt);
        ASSERT_EQ(base.run("corvane -u -p 1 >/dev/null 2>&1").status, 128 + 9);
    }
    // The immutable flag keeps even root from renaming /usr/vark.old. Dropping the capability from
    // the bounding set keeps the restore from clearing the flag itself. The flag is taken off
    // afterwards, so the base keeps only the marker and a later retry can succeed.
    Result gave_up = base.run(
        "chattr +i /usr/vark.old && setpriv --bounding-set -linux_immutable /usr/vark.old/bin/corvane -R; "
        "chattr -i /usr/vark.old");
    ASSERT_NE(gave_up.err.find("core restore failed"), std::string::npos) << gave_up.err;
    // The marker's first line is its kind: "gave-up" and its line end are 8 characters. The cases
    // below depend on this kind, because another one is not retried.
    ASSERT_EQ(base.read("/var/lib/dpkg/vark.restore-failed").substr(0, 8), "gave-up\n");
    ASSERT_EQ(installed_version(base, "vark"), "2.2");

    // Used as a case's "before" command and also recognised by its text further down, where such a
    // case gets its command run without the capability.
    const char* const stuck = "chattr +i /usr/vark.old";
    const std::string no_immutable = "setpriv --bounding-set -linux_immutable ";
    // Kept in a variable because the table stores only the pointer from c_str(), so the string has
    // to live as long as the table.
    const std::string changed = "dpkg's database changed after a failed core restore; kept: '/usr/vark.old'";
    // Three ways on from the marker. With the status file as the failed restore left it, or
    // already replaced by the saved one, the restore is tried again and the run goes on if it
    // succeeds. If the retry fails, the run stops with 4096, and the corvane on offer is not
    // installed first. If dpkg has changed the database since, or the marker says "refused", no
    // retry is made; the second line of that marker is the checksum of the current status file, so
    // only its kind differs.
    const MarkerCase cases[] = {
        {"update run, the retry restores", R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})", "true",
         "corvane -u -r R -p 3", cat({installed("app-a"), {succ()}}), true, "retrying the core restore"},
        {"update run, the retry fails again", R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})", stuck,
         "corvane -u -r R -p 3", {fail(4096)}, false, "the core restore failed again; '/usr/vark.old' is kept."},
        {"repair run, the retry restores", R"({"fixapt":{"file":"scripts/ok.sh"}})", "true",
         "corvane -f -r R -p 3", {step("fixapt"), succ()}, true, "retrying the core restore"},
        {"update run offering another corvane, the retry fails: no self-update first",
         R"({"corvane":{"file":"pool/corvane_1.0.14_bin.deb"},"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
         stuck, "corvane -u -r R -p 3", {fail(4096)}, false, "the core restore failed again"},
        {"update run after a retry cut off with the old status in place",
         R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
         "mv /var/lib/dpkg/status /var/lib/dpkg/status.vark.bak2 && "
         "cp /var/lib/dpkg/status.vark.bak /var/lib/dpkg/status",
         "corvane -u -r R -p 3", cat({installed("app-a"), {succ()}}), true, "retrying the core restore"},
        {"update run after dpkg changed the database", R"({"packages":[{"file":"pool/app-a_2.0_all.deb"}]})",
         "dpkg -r app-a >/dev/null", "corvane -u -r R -p 3", {fail(4096)}, false, changed.c_str()},
        {"repair run, dpkg refused the copy", R"({"fixapt":{"file":"scripts/ok.sh"}})",
         "printf 'refused\\n%s\\n' \"$(sha256sum /var/lib/dpkg/status | cut -d' ' -f1)\" > "
         "/var/lib/dpkg/vark.restore-failed",
         "corvane -f -r R -p 3", {fail(4096)}, false, "a core restore stopped: dpkg refused its status copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(repo.publish(c.manifest).status, 0);
        auto dev = Device::copy_of(base);
        sandbox::ServiceOptions opt;
        opt.repository = repo.dir();
        Service svc(*dev, opt);
        ASSERT_EQ(dev->run(c.before).status, 0);
        // Taken after the case's preparation, so that only changes made by the run itself count.
        const std::string before = core_fingerprint(*dev);
        const bool stays_stuck = std::string(c.before) == stuck;
        // For the stuck cases the prefix takes away the right to clear the immutable flag, so the
        // retry fails in the same way as the first restore did.
        Outcome o = run_program(*dev, (stays_stuck ? no_immutable : std::string()) + c.command);
        EXPECT_EQ(o.records, c.records) << o.r.err;
        EXPECT_EQ(o.r.status, c.records.back().find("succ") != std::string::npos ? 0 : 1);
        EXPECT_NE(o.r.err.find(c.log), std::string::npos) << o.r.err;
        // No case may end with another program, not even the one that offers 1.0.14: its run has
        // to stop at the core restore before the self-update.
        EXPECT_EQ(dev->run("corvane -V").out, "1.0.13\n");
        if (c.restored) {
            EXPECT_EQ(vark_version_file(*dev), "1.0");
            EXPECT_EQ(installed_version(*dev, "vark"), "1.0");
            EXPECT_FALSE(dev->exists("/var/lib/dpkg/vark.restore-failed"));
            expect_no_core_leftovers(*dev);
        } else {
            // A failed or refused retry must leave the new tree running, the old one saved and the
            // marker in place, so a later attempt still has everything it needs.
            EXPECT_EQ(vark_version_file(*dev), "2.2");
            EXPECT_EQ(dev->read("/usr/vark.old/VERSION"), "1.0\n");
            EXPECT_TRUE(dev->exists("/var/lib/dpkg/vark.restore-failed"));
            // One case removes app-a itself before the run, so there dpkg must not know it; in the
            // others that weren't restored it stays at 1.0, because the update was not reached.
            const bool removed = std::string(c.before).rfind("dpkg -r", 0) == 0;
            EXPECT_EQ(installed_version(*dev, "app-a"), removed ? "" : "1.0");
            // In the stuck cases a restore was really tried and may have written files on its way.
            // In the others none may start, so the trees and dpkg's database must be exactly as
            // before.
            if (!stays_stuck) {
                EXPECT_EQ(core_fingerprint(*dev), before);
            }
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string n;
    // GoogleTest takes only letters, digits and underscores in a test name, so every other
    // character becomes an underscore: "update, everything current" gives
    // "update__everything_current". Names that differ only in punctuation would collide, and the
    // suite needs them unique.
    for (const char* p = info.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

// Makes one test for each row, named UpdateRun/DeviceRuns.Run/ and the changed case name, so a
// single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(UpdateRun, DeviceRuns, ::testing::ValuesIn(kDeviceCases), case_name);

}  // namespace
