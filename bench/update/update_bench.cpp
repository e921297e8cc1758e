// The update run against dpkg, in one run. A sandbox device has 20 small
// packages installed at 1.0; the reference service offers all 20 at 2.0 over
// HTTPS (verification on) on loopback.
//
//   ours: `corvane -u`, from process start to exit: update-config, 20
//         downloads and digest checks, 20 dpkg runs;
//   peer: "dpkg -i" of the same 20 files, already downloaded, one by one in a
//         shell.
//
// Before each measured run the device goes back to 1.0 (one dpkg -i of the
// 20 old files, not timed). Both are measured by run_timer inside the device,
// rounds alternating which goes first; the medians are compared. Then the
// program runs under strace, stopped only at the calls that start and reap
// processes (see spans()): the time of its main thread outside its child
// processes (each from its fork to its reaping: the dpkg runs) is the
// program's own cost. Its own CPU time (without its
// children) is read at its exit by run_timer.
//
// Last, a second device installs one 1 GiB package (stored uncompressed,
// made from a sparse file) with `corvane -u`; run_timer reads the program's
// own peak resident size at its exit, not dpkg's.
//
// Goals: ratio at most 1.15; own cost at most 5% of the run; peak resident
// size during the 1 GiB update at most 24 MiB.
//
// Run as root: build-dir/bench/update/update_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figure.h"
#include "large_package.h"
#include "perf_report.h"
#include "run_sample.h"
#include "sandbox/reference_service.h"
#include "settings.h"

namespace {

using sandbox::Result;
using sandbox::shell_quote;

constexpr int kPackages = 20;

std::string pkg_name(int i) {
    char b[32];
    snprintf(b, sizeof b, "bench-pkg-%02d", i);
    return b;
}

using bench::median;
using bench::parse_sample;
using bench::Sample;

// A few files of text, as a small application package has.
std::map<std::string, std::string> small_files(int i, const std::string& version) {
    std::map<std::string, std::string> f;
    std::string body;
    for (int l = 0; l < 80; ++l)
        body += "line " + std::to_string(l) + " of " + pkg_name(i) + " " + version + "\n";
    f["usr/share/" + pkg_name(i) + "/README"] = body;
    f["usr/share/" + pkg_name(i) + "/data.conf"] = "version=" + version + "\n";
    f["usr/lib/" + pkg_name(i) + "/table"] = body + body;
    return f;
}

// From a trace of the program ("strace --seccomp-bpf -f -ttt -e
// trace=clone,clone3,fork,vfork,wait4,exit_group": only those calls stop the
// traced processes, so the rest of the run goes at its own speed; the lines
// of its threads and of its children's own processes are left out): the
// whole run of its main thread, and the time inside its child processes,
// each from the call that made it to the wait4 that reaped it. In an update
// run the children are the dpkg runs.
struct Spans {
    double total = 0, children = 0;
    int runs = 0;
};

Spans spans(const std::string& trace) {
    static const std::regex kLine(R"(^(\d+)\s+(\d+\.\d+)\s+(.*)$)");
    static const std::regex kMade(R"(^(?:clone|clone3|fork|vfork)\((.*)\)\s+=\s+(\d+)$)");
    static const std::regex kReaped(R"(^wait4\((\d+),.*\)\s+=\s+(\d+)$)");
    std::istringstream in(trace);
    std::string line;
    double t0 = -1, t_end = -1;
    std::string main_pid;
    std::pair<double, std::string> pending;
    std::map<std::string, double> started;
    std::vector<std::pair<double, double>> done;
    std::smatch m, c;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, m, kLine)) continue;
        // The main thread makes the first call that stops.
        if (main_pid.empty()) main_pid = m[1];
        if (m[1] != main_pid) continue;
        double t = std::stod(m[2]);
        std::string text = m[3];
        if (t0 < 0) t0 = t;
        t_end = t;
        // A call that another traced process interrupts is written in two
        // lines: "NAME(... <unfinished ...>", then "<... NAME resumed>...".
        // A child counts from the start of the call that made it.
        double made_at = t;
        static const std::string kUnfinished = " <unfinished ...>";
        if (text.size() > kUnfinished.size() &&
            text.compare(text.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
            pending = {t, text.substr(0, text.size() - kUnfinished.size())};
            continue;
        }
        if (text.rfind("<... ", 0) == 0) {
            size_t at = text.find(" resumed>");
            if (at == std::string::npos || pending.second.empty()) continue;
            made_at = pending.first;
            text = pending.second + text.substr(at + 9);
            pending = {};
        }
        if (std::regex_match(text, c, kMade)) {
            // Threads (the resolver's, the reporter) are not children.
            if (c[1].str().find("CLONE_THREAD") == std::string::npos) started[c[2]] = made_at;
        } else if (std::regex_match(text, c, kReaped) && c[2] != "0") {
            auto it = started.find(c[2]);
            if (it != started.end()) {
                done.emplace_back(it->second, t);
                started.erase(it);
            }
        }
    }
    if (t0 < 0) throw std::runtime_error("empty trace");
    std::sort(done.begin(), done.end());
    Spans s;
    s.total = t_end - t0;
    s.runs = static_cast<int>(done.size());
    double reach = -1;
    for (const auto& [a, b] : done) {
        double from = std::max(a, reach);
        if (b > from) s.children += b - from;
        reach = std::max(reach, b);
    }
    return s;
}

int small_packages(int rounds) {
    sandbox::Repo repo;
    std::vector<std::string> v1, v2;
    std::string manifest = "{\"branchId\":3,\"packages\":[";
    for (int i = 0; i < kPackages; ++i) {
        v1.push_back(repo.add_deb(pkg_name(i), "1.0", small_files(i, "1.0")));
        v2.push_back(repo.add_deb(pkg_name(i), "2.0", small_files(i, "2.0")));
        manifest += std::string(i ? "," : "") + "{\"file\":\"" + v2.back() + "\"}";
    }
    Result p = repo.publish(manifest + "]}");
    if (p.status != 0) throw std::runtime_error("publish failed: " + p.err);
    sandbox::Device dev;
    dev.write("/etc/device_id", "3f9a0c21b7d84e56a1c0ffee12345678\n");
    for (int i = 0; i < kPackages; ++i) {
        dev.seed(repo.dir() + "/" + v1[i], "/root/v1/" + pkg_name(i) + "_1.0_all.deb");
        dev.seed(repo.dir() + "/" + v2[i], "/root/v2/" + pkg_name(i) + "_2.0_all.deb");
    }
    sandbox::ServiceOptions o;
    o.repository = repo.dir();
    sandbox::Service svc(dev, o);

    const std::string reset = "dpkg -i /root/v1/*.deb >/dev/null 2>&1";
    const std::string versions = "dpkg-query -W -f='${Version}\\n' 'bench-pkg-*' | sort | uniq -c";
    const std::string all_new = std::to_string(kPackages) + " 2.0";
    auto check_new = [&](const char* who) {
        Result v = dev.run(versions);
        std::string got = v.out;
        got.erase(0, got.find_first_not_of(' '));
        if (got != all_new + "\n") throw std::runtime_error(std::string(who) + " left the versions " + v.out);
    };
    const std::string timer = shell_quote(RUN_TIMER);
    const std::string ours = timer + " -o /root/t.ours corvane -u -p 3 3>/dev/null >/dev/null 2>&1";
    const std::string peer = timer +
                             " -o /root/t.peer sh -c 'for f in /root/v2/*.deb; do dpkg -i \"$f\" >/dev/null "
                             "2>&1 || exit 1; done'";
    std::vector<double> ow, pw, own_share;
    std::vector<Sample> ours_samples;
    for (int i = 0; i < rounds; ++i) {
        for (int turn = 0; turn < 2; ++turn) {
            bool mine = (turn + i) % 2 == 0;
            if (dev.run(reset).status != 0) throw std::runtime_error("cannot go back to 1.0");
            Result r = dev.run(mine ? ours : peer);
            Sample s = parse_sample(dev.read(mine ? "/root/t.ours" : "/root/t.peer"));
            if (r.status != 0 || s.status != 0)
                throw std::runtime_error(mine ? "corvane -u failed" : "dpkg failed");
            check_new(mine ? "corvane -u" : "the dpkg loop");
            (mine ? ow : pw).push_back(s.wall);
            if (mine) {
                own_share.push_back(s.own_cpu / s.wall);
                ours_samples.push_back(s);
            }
        }
    }
    std::vector<double> traced_own, per_package;
    double traced_total = 0;
    int dpkg_runs = 0;
    const int traced = std::max(3, rounds / 2);
    std::vector<double> totals;
    for (int i = 0; i < traced; ++i) {
        if (dev.run(reset).status != 0) throw std::runtime_error("cannot go back to 1.0");
        Result r = dev.run(
            "strace --seccomp-bpf -f -ttt -e trace=clone,clone3,fork,vfork,wait4,exit_group -o /root/trace "
            "corvane -u -p 3 3>/dev/null >/dev/null 2>&1");
        if (r.status != 0) throw std::runtime_error("the traced run failed");
        check_new("the traced corvane -u");
        std::string trace = dev.read("/root/trace");
        Spans s = spans(trace);
        traced_own.push_back((s.total - s.children) / s.total);
        per_package.push_back((s.total - s.children) / kPackages);
        totals.push_back(s.total);
        dpkg_runs = s.runs;
    }
    traced_total = median(totals);

    // Where the program's own CPU time goes: perf samples of one run with
    // call chains, the share of its samples in and below a few functions.
    if (dev.run(reset).status != 0) throw std::runtime_error("cannot go back to 1.0");
    Result perf = dev.run(
        "perf record -q --call-graph dwarf -F 2000 -o /root/perf.data -- corvane -u -p 3 3>/dev/null "
        ">/dev/null 2>&1; "
        "perf report -i /root/perf.data --stdio --comm corvane --children --sort sym -g none -q 2>/dev/null");
    Result by_dso = dev.run(
        "perf report -i /root/perf.data --stdio --comm corvane --no-children --sort dso -g none -q "
        "2>/dev/null | head -8");
    check_new("corvane -u under perf");
    static const std::pair<const char*, const char*> kMarks[] = {
        {"curl_download", "curl_download"},
        {"X509_STORE_load_file_ex", "CA bundle loaded by OpenSSL"},
        {"X509_STORE_CTX_get_by_subject", "CA directory looked up by OpenSSL"},
        {"file_sha256", "file_sha256 (digest checks)"},
        {"forkexecvp_dpkg", "forkexecvp_dpkg (starting and waiting for dpkg)"},
        {"report_speed_thread", "report_speed_thread (reporter thread)"},
    };
    std::vector<std::pair<std::string, double>> shares;
    for (const auto& [sym, label] : kMarks) {
        double share = bench::perf_share(perf.out, sym);
        shares.emplace_back(label, share);
    }

    double ratio = median(ow) / median(pw);
    double own = median(traced_own);
    printf("update run of %d small packages, HTTPS on loopback in a sandbox device; median of %d rounds\n",
           kPackages, rounds);
    printf("  corvane -u:                    wall %8.3f s\n", median(ow));
    printf("  dpkg -i of each file in turn:  wall %8.3f s\n", median(pw));
    printf("  ratio %.3f (goal <= 1.15)\n", ratio);
    printf(
        "  own cost beyond the spans of its %d child processes, the dpkg runs (strace of its main thread, %d "
        "traced runs of %.3f s): %.1f%% of the run (goal <= 5%%)\n",
        dpkg_runs, traced, traced_total, 100 * own);
    printf("  own time per package: %.1f ms\n", 1e3 * median(per_package));
    printf("  the program's own CPU time (not its children's) / its wall time: %.1f%%\n",
           100 * median(own_share));
    bench::ratio_figure("update run of 20 small packages: corvane -u / dpkg -i of each file",
                        bench::fmt("%.3f s", median(ow)), bench::fmt("%.3f s", median(pw)), ratio, 1.15);
    bench::figure("update run of 20 small packages: corvane's own time beyond dpkg's spans",
                  bench::fmt("%.1f%% of the run", 100 * own), "-", "-", "<= 5%",
                  own <= 0.05 ? "met" : "NOT met");
    bench::figure("update run of 20 small packages: corvane's own time per package",
                  bench::fmt("%.1f ms", 1e3 * median(per_package)), "-", "-", "-", "-");
    bench::figure("update run of 20 small packages: corvane's own CPU time / its wall time",
                  bench::fmt("%.1f%%", 100 * median(own_share)), "-", "-", "-", "-");
    printf(
        "  the program's own CPU samples (perf record --call-graph dwarf, one run), share in and below:\n");
    printf("  by library (its own samples):\n%s", by_dso.out.c_str());
    for (const auto& [label, share] : shares) {
        printf("    %-48s %5.1f%%\n", label.c_str(), share);
        bench::figure("update run CPU samples of corvane (perf): " + label, bench::fmt("%.1f%%", share), "-",
                      "-", "-", "-");
    }
    return ratio <= 1.15 && own <= 0.05 ? 0 : 1;
}

int large_package() {
    sandbox::Repo repo;
    std::string rel = "pool/bench-big_1.0_all.deb";
    if (!bench::make_large_package(repo, "bench-big", rel, 1LL << 30, 1048576))
        throw std::runtime_error("cannot make the 1 GiB package");
    Result p = repo.publish("{\"branchId\":3,\"packages\":[{\"file\":\"" + rel + "\"}]}");
    if (p.status != 0) throw std::runtime_error("publish failed: " + p.err);
    sandbox::Device dev;
    dev.write("/etc/device_id", "3f9a0c21b7d84e56a1c0ffee12345678\n");
    sandbox::ServiceOptions o;
    o.repository = repo.dir();
    sandbox::Service svc(dev, o);
    // The host copy is not needed once the service has its own.
    unlink((repo.dir() + "/" + rel).c_str());
    Result r =
        dev.run(shell_quote(RUN_TIMER) + " -o /root/t.big corvane -u -p 3 3>/dev/null >/dev/null 2>&1");
    Sample s = parse_sample(dev.read("/root/t.big"));
    if (r.status != 0 || s.status != 0) throw std::runtime_error("the 1 GiB update failed");
    Result v = dev.run("dpkg-query -W -f='${Version}' bench-big && stat -c ' %s' /usr/share/bench-big/blob");
    if (v.out != "1.0 1073741824\n") throw std::runtime_error("the 1 GiB package is not installed: " + v.out);
    dev.run("dpkg --purge bench-big >/dev/null 2>&1; rm -rf /srv/corvane-repo/pool");
    printf(
        "update run installing one 1 GiB package: %.2f s; corvane's own peak resident size %ld KiB "
        "(goal <= 24576), the largest with its children %ld KiB\n",
        s.wall, s.own_peak, s.peak);
    bench::figure("update run of one 1 GiB package: corvane peak resident (not dpkg's)",
                  std::to_string(s.own_peak) + " KiB", "-", "-", "<= 24576 KiB",
                  s.own_peak <= 24576 ? "met" : "NOT met");
    return s.own_peak <= 24576 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    if (rounds < 1) rounds = 1;
    try {
        int a = small_packages(rounds);
        int b = large_package();
        bool ok = a == 0 && b == 0;
        printf("%s\n", ok ? "all goals met" : "GOALS MISSED");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "update_bench: %s\n", e.what());
        return 2;
    }
}
