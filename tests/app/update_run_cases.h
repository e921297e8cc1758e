// What the update run's two tables share (update_run_shared_test.cpp: runs
// that change nothing on the device, on one device; update_run_device_test.cpp:
// runs that do, a device each): the packages of the world, the record
// builders, the record rules, and a table row with named fields.
#pragma once

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <yyjson.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/records.h"
#include "sandbox/world.h"
#include "settings.h"

namespace update_run {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;
using sandbox::shell_quote;

// ---- what the device and the repository hold ----

using kit::slurp;

// The running kernel's text as the program forms it: release, then the
// version's first word.
inline std::string running_kernel() {
    struct utsname u;
    uname(&u);
    std::string v = u.version;
    return std::string(u.release) + v.substr(0, v.find(' '));
}

const char* const kOk = "#!/bin/sh\nexit 0\n";
const char* const kFail = "#!/bin/sh\nexit 1\n";
// A self-test that cuts the updater off the way a power loss does: after
// dpkg has finished, before the tests have passed. The run lock holds the
// updater's pid.
const char* const kPowerCut = "#!/bin/sh\nkill -9 \"$(cat /run/vark_corvane.pid)\"\nexit 0\n";

inline std::map<std::string, std::string> vark_files(const std::string& version, const char* nginx_test,
                                                     const char* vark_test, bool with_updater) {
    // The restore unit runs the updater kept in the saved tree.
    if (with_updater)
        return kit::core_tree(version, nginx_test, vark_test, {{"usr/vark/bin/corvane", slurp(CORVANE_BIN)}});
    return kit::core_tree(version, nginx_test, vark_test);
}

// Every package a case can seed or offer, built once per test program.
inline void build_world(Repo& repo) {
    for (const char* v : {"1.0", "2.0"}) {
        repo.add_deb("app-a", v, {{"usr/share/app-a/VERSION", std::string(v) + "\n"}});
        repo.add_deb("app-b", v, {{"usr/share/app-b/VERSION", std::string(v) + "\n"}},
                     std::string("Depends: app-a (>= ") + v + ")\n");
    }
    repo.add_deb("linux-image-test", "6.1.99-1", {{"usr/share/linux-image-test/VERSION", "6.1.99\n"}});
    repo.add_deb("vark", "1.0", vark_files("1.0", kOk, kOk, true));
    repo.add_deb("vark", "2.0", vark_files("2.0", kOk, kOk, false));
    repo.add_deb("vark", "2.1", vark_files("2.1", kOk, kFail, false));
    repo.add_deb("vark", "2.2", vark_files("2.2", kPowerCut, kOk, false));
    repo.add_file("scripts/ok.sh", "#!/bin/sh\ntouch /var/log/script-ran\n");
    repo.add_file("scripts/fail.sh", "#!/bin/sh\nexit 3\n");
}

// The program's next version as the device would get it: the corvane
// package 1.0.14 that `make deb` makes of this tree with this build's update
// key (CORVANE_NEXT_DEB), as pool/corvane_1.0.14_bin.deb; and the same
// package with the program moved to /usr/sbin, as ..._sbin.deb, for a
// program installed there.
inline void add_next_program(Repo& repo) {
    ASSERT_STRNE(CORVANE_NEXT_DEB, "") << "configured with CORVANE_NEXT_PACKAGE=OFF: no newer package";
    std::string pool = repo.dir() + "/pool";
    std::string tree = repo.dir() + "/.build-corvane-sbin";
    std::string q = shell_quote(pool), t = shell_quote(tree);
    std::string cmd = "mkdir -p " + q + " && cp " + shell_quote(CORVANE_NEXT_DEB) + " " + q +
                      "/corvane_1.0.14_bin.deb && dpkg-deb -R " + q + "/corvane_1.0.14_bin.deb " + t +
                      " && mkdir -p " + t + "/usr/sbin && mv " + t + "/usr/bin/corvane " + t +
                      "/usr/sbin/corvane && sed -i 's|  usr/bin/corvane$|  usr/sbin/corvane|' " + t +
                      "/DEBIAN/md5sums && dpkg-deb --root-owner-group -b " + t + " " + q +
                      "/corvane_1.0.14_sbin.deb >/dev/null && rm -rf " + t;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

using kit::pool;

// Installs world packages (name, version) on the device through dpkg.
inline void dpkg_install(Device& dev, Repo& repo,
                         const std::vector<std::pair<std::string, std::string>>& pkgs) {
    if (pkgs.empty()) return;
    std::vector<std::string> files;
    for (const auto& [n, v] : pkgs) files.push_back(pool(n, v));
    Result r = kit::dpkg_install(dev, repo, files);
    ASSERT_EQ(r.status, 0) << r.err;
}

inline std::string installed_version(Device& dev, const std::string& pkg) {
    return kit::package(dev, pkg).version;
}

// ---- records ----

inline std::string rq(const std::string& inner) { return "{" + inner + ",\"reqid\":\"R\"}"; }
inline std::string fail(unsigned code, const std::string& pkg = "") {
    std::string c = "\"errno\":" + std::to_string(code) + ",\"result\":\"fail\"";
    return rq(pkg.empty() ? c : "\"packageName\":\"" + pkg + "\"," + c);
}
inline std::string succ(bool reboot = false) {
    return rq(reboot ? "\"result\":\"succ\",\"reboot\":true" : "\"result\":\"succ\"");
}
inline std::string step(const std::string& s) { return rq("\"step\":\"" + s + "\""); }
inline std::string pkg_step(const std::string& s, const std::string& pkg) {
    return rq("\"step\":\"" + s + "\",\"packageName\":\"" + pkg + "\"");
}
// A package's steps up to its installation.
inline std::vector<std::string> until_update(const std::string& pkg) {
    return {rq("\"step\":\"download\",\"packageName\":\"" + pkg + "\",\"percent\":0"),
            pkg_step("verify", pkg), pkg_step("update", pkg)};
}
inline std::vector<std::string> installed(const std::string& pkg) {
    auto v = until_update(pkg);
    v.push_back(pkg_step("updateOK", pkg));
    return v;
}
inline std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A check run's result document when there is nothing to update.
const char* const kNothingToList = "{\"reqid\":\"R\",\"result\":\"succ\"}";

using JsonDoc = kit::Json;

// Leaves out the records whose number depends on timing (download progress
// past 0 percent, totalPercent), after checking their rules: each package's
// percentages rise to at most 100, totalPercent never falls within one
// process and stays within 0..100 (a re-run after a self-update starts again).
inline std::vector<std::string> fixed_records(const std::vector<std::string>& recs, std::string& broken) {
    std::vector<std::string> out;
    std::map<std::string, long long> last_percent;
    long long last_total = -1;
    for (const std::string& t : recs) {
        JsonDoc j(t);
        if (!j.ok()) {
            broken += "not a JSON object: " + t + "\n";
            continue;
        }
        yyjson_val* s = yyjson_obj_get(j.root(), "step");
        yyjson_val* p = yyjson_obj_get(j.root(), "percent");
        yyjson_val* total = yyjson_obj_get(j.root(), "totalPercent");
        if (s && yyjson_equals_str(s, "download") && p) {
            std::string pkg = yyjson_get_str(yyjson_obj_get(j.root(), "packageName"));
            long long v = yyjson_get_sint(p);
            if (v == 0 && !last_percent.count(pkg)) {
                last_percent[pkg] = 0;
                out.push_back(t);
                continue;
            }
            if (!last_percent.count(pkg) || v < last_percent[pkg] || v > 100)
                broken += "download percent out of order: " + t + "\n";
            last_percent[pkg] = v;
            continue;
        }
        if (total) {
            long long v = yyjson_get_sint(total);
            if (v < 0 || v > 100) broken += "totalPercent out of range: " + t + "\n";
            if (v < last_total && v != 0) broken += "totalPercent fell: " + t + "\n";
            last_total = v;
            continue;
        }
        if (s && yyjson_equals_str(s, "download"))
            last_percent.erase(yyjson_get_str(yyjson_obj_get(j.root(), "packageName")));
        out.push_back(t);
    }
    return out;
}

// The update-config as published, without its signature.
inline std::string published_document(Repo& repo) { return kit::Published(repo).document(); }

// Compact text of a top-level entry ("kernel", or "packages" index i).
inline std::string entry_text(const std::string& doc, const char* key, long index = -1) {
    JsonDoc j(doc);
    yyjson_val* v = yyjson_obj_get(j.root(), key);
    if (index >= 0) v = yyjson_arr_get(v, static_cast<size_t>(index));
    char* s = yyjson_val_write(v, 0, nullptr);
    std::string out = s ? s : "";
    free(s);
    return out;
}
// The listed copy of an entry: the entry with "currentVersion" added.
inline std::string with_current(const std::string& entry, const std::string& current) {
    return entry.substr(0, entry.size() - 1) + ",\"currentVersion\":\"" + current + "\"}";
}

// ---- one run ----

// A run with its timing-dependent records left out (fixed_records).
struct Outcome {
    kit::Outcome r;                    // status, err, seconds and every record
    std::vector<std::string> records;  // fixed records only
    std::string broken;                // stream faults, empty when sound
    double seconds = 0;
};

inline Outcome run_program(Device& dev, const std::string& command) {
    Outcome o;
    o.r = kit::run_program(dev, command);
    o.seconds = o.r.seconds;
    o.records = fixed_records(o.r.records, o.broken);
    return o;
}

// The error reports the service received: code, then package name ("" for
// none), in order.
inline std::vector<std::pair<std::string, std::string>> error_reports(Service& svc) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : svc.log()) {
        if (l.path != "/error") continue;
        EXPECT_EQ(l.verdict, "ok") << l.raw;
        kit::Json j(l.body);
        yyjson_val* pkg = yyjson_obj_get(j.root(), "ext2");
        out.emplace_back(yyjson_get_str(yyjson_obj_get(j.root(), "ext1")) ?: "",
                         pkg ? yyjson_get_str(pkg) : "");
    }
    return out;
}

using Reports = std::vector<std::pair<std::string, std::string>>;
using Packages = std::vector<std::pair<std::string, std::string>>;

// One run of a table, its fields named where the row sets them:
//   Case("what it shows").installed_first({{"app-a", "1.0"}}).offer(manifest)
//       .run("corvane -u -r R -p 3").expect({succ()})
// Unset: nothing installed first, nothing published, exit status 0, no error
// report, no reboot.
struct Case {
    explicit Case(const char* n) : name(n) {}

    // Packages (name, version) installed through dpkg before the run.
    Case& installed_first(Packages p) { return seed = std::move(p), *this; }
    // Published with corvane-publish.
    Case& offer(std::string m) { return manifest = std::move(m), raw = false, *this; }
    // A hand-made document signed as it is.
    Case& offer_raw(std::string doc) { return manifest = std::move(doc), raw = true, *this; }
    // Served as it is, without a signature.
    Case& serve_unsigned(std::string body) { return unsigned_body = std::move(body), *this; }
    // The service's fault rules during the run.
    Case& with_faults(std::string f) { return faults = std::move(f), *this; }
    // The command line run in the device, records on descriptor 3.
    Case& run(std::string c) { return command = std::move(c), *this; }
    // The exact fixed records, or a function of the published document
    // that gives them.
    Case& expect(std::vector<std::string> v) {
        return records = [v](const std::string&) { return v; }, *this;
    }
    Case& expect_from(std::function<std::vector<std::string>(const std::string& doc)> f) {
        return records = std::move(f), *this;
    }
    Case& exit_status(int s) { return status = s, *this; }
    Case& reported(Reports r) { return reports = std::move(r), *this; }
    Case& rebooted(std::vector<std::string> r) { return reboots = std::move(r), *this; }
    // After the seed, before the service's log is cleared for the run (it
    // may publish again: the service then copies the repository anew).
    Case& before_run(std::function<void(Device&, Service&, Repo&)> f) {
        return prepare = std::move(f), *this;
    }
    // More checks of the device after the run.
    Case& then(std::function<void(Device&, const Outcome&)> f) { return after = std::move(f), *this; }

    const char* name;
    Packages seed;
    std::string manifest;
    bool raw = false;
    std::string unsigned_body;
    std::string faults = "{}";
    std::string command;
    std::function<std::vector<std::string>(const std::string& doc)> records;
    int status = 0;
    Reports reports;
    std::vector<std::string> reboots;
    std::function<void(Device&, Service&, Repo&)> prepare;
    std::function<void(Device&, const Outcome&)> after;
};

// A parameterized test's name for its case.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Puts the case's update-config in the repository.
inline void publish_case(const Case& c, Repo& repo) {
    if (!c.unsigned_body.empty()) {
        kit::spit(repo.update_config_path(), c.unsigned_body);
        return;
    }
    Result p = c.raw ? repo.publish_raw(c.manifest) : repo.publish(c.manifest);
    ASSERT_EQ(p.status, 0) << p.err;
}

inline void check_outcome(const Case& c, Device& dev, Service& svc, const std::string& doc,
                          const Outcome& o) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.command.empty()) << "a case without a command line";
    EXPECT_EQ(o.broken, "");
    EXPECT_EQ(o.records, c.records ? c.records(doc) : std::vector<std::string>{}) << o.r.err;
    EXPECT_EQ(o.r.status, c.status) << o.r.err;
    EXPECT_EQ(error_reports(svc), c.reports);
    EXPECT_EQ(dev.reboots(), c.reboots);
    if (c.after) c.after(dev, o);
}

inline void expect_no_temp_config(Device& dev) {
    EXPECT_EQ(dev.run("ls /var/tmp | grep '^update-' || true").out, "");
}

}  // namespace update_run
