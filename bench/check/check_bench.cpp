// The whole check run against the usual tools, in one run. A sandbox device
// has 2,000 installed packages (a generated status file in dpkg's layout and
// a file list for each under /var/lib/dpkg/info) and the reference service
// offers an update-config in which 500 of them are newer, over HTTPS
// (verification on) on loopback.
//
//   ours: `corvane` in check mode, from process start to exit;
//   peer: a shell running curl for the update-config, head and tail to part
//         document and signature, "openssl dgst -sha256 -verify" of the
//         signature, and "dpkg-query -W" of the installed versions.
//
// Both are measured by run_timer inside the device, rounds alternating which
// goes first; the medians are compared. The program's peak resident size is
// read at its exit. Then the program runs a few times under "strace -f -ttt"
// and its trace is cut at landmarks (the temporary update-config opened and
// closed, the status file opened and closed, the first record written) into
// the phases of the run: where its time goes, measured from outside.
//
// Goal: ratio at most 0.5.
//
// Run as root: build-dir/bench/check/check_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figure.h"
#include "perf_report.h"
#include "run_sample.h"
#include "sandbox/reference_service.h"
#include "settings.h"

namespace {

using sandbox::Result;
using sandbox::shell_quote;

constexpr int kInstalled = 2000;
constexpr int kOffered = 500;

std::string pkg_name(int i) {
    char b[32];
    snprintf(b, sizeof b, "vark-app-%04d", i);
    return b;
}
std::string installed_version(int i) {
    return "1." + std::to_string(i % 17) + "-" + std::to_string(1 + i % 3);
}
std::string offered_version(int i) { return "2." + std::to_string(i % 11) + "-1"; }

// Every fourth installed package is offered newer; each offered package
// depends on the one offered before it, half of them also on a package that
// stays as it is.
bool offered(int i) { return i % 4 == 1; }

std::string status_file() {
    std::ostringstream out;
    for (int i = 0; i < kInstalled; ++i) {
        std::string name = i == 0 ? "vark" : pkg_name(i);
        out << "Package: " << name << "\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
            << "Installed-Size: " << 40 + i % 900
            << "\nMaintainer: Appliance Developers <dev@example.invalid>\n"
            << "Architecture: all\nVersion: " << (i == 0 ? "1.0" : installed_version(i)) << "\n";
        if (i > 1) out << "Depends: " << pkg_name(i - 1) << " (>= 1.0)\n";
        if (i % 10 == 0)
            out << "Conffiles:\n /etc/" << name << "/main.conf 0123456789abcdef0123456789abcdef\n";
        out << "Description: appliance component " << i << "\n";
        for (int l = 0; l < 3; ++l)
            out << " Line " << l << " of the long description of component " << i << ".\n";
        out << "\n";
    }
    return out.str();
}

std::string update_config() {
    std::string s = "{\"branchId\":7,\"packages\":[";
    char b[1024];
    int prev = -1, n = 0;
    for (int i = 0; i < kInstalled; ++i) {
        if (!offered(i)) continue;
        std::string deps;
        if (prev >= 0) deps = "\"" + pkg_name(prev) + "\"";
        if (i % 2 == 0) deps += std::string(deps.empty() ? "" : ",") + "\"" + pkg_name(i - 1) + "\"";
        std::string name = pkg_name(i), v = offered_version(i);
        int len =
            snprintf(b, sizeof b,
                     "%s{\"packageName\":\"%s\",\"version\":\"%s\",\"depends\":[%s],"
                     "\"url\":\"%spool/%s_%s_all.deb\",\"sign\":\"%08x%056d\",\"size\":\"%d.%dK\","
                     "\"installSpace\":\"%dK\",\"reboot\":0}",
                     n++ ? "," : "", name.c_str(), v.c_str(), deps.c_str(), settings::kProdUrl, name.c_str(),
                     v.c_str(), static_cast<unsigned>(i) * 2654435761u, i, 10 + i % 90, i % 10, 20 + i % 400);
        s.append(b, static_cast<size_t>(len));
        prev = i;
    }
    return s + "]}";
}

using bench::median;
using bench::parse_sample;
using bench::Sample;

// One traced line: pid, time, the rest.
struct Event {
    double t;
    std::string text;
};

// Where the time of one traced run of the main thread goes. The cuts, in
// the order they come:
//   start     execve up to the temporary update-config first opened (library
//             loading and set-up, options, the device query)
//   fetch     up to the file opened for reading and writing (the transfer)
//   verify    up to the file opened for the second time read-only (the
//             signature cut off, then the document hashed and checked)
//   parse     up to the status file opened (the document read and parsed,
//             the temporary file removed)
//   status    up to the status file closed
//   planning  up to the first write on standard output (the message pipe)
//   output    up to the exit
std::vector<std::pair<std::string, double>> phases(const std::string& trace) {
    // Lines of "strace -f -ttt -o": pid, time, the call. Only the main
    // thread's (the first pid) count.
    std::vector<Event> ev;
    std::istringstream in(trace);
    std::string line, main_pid;
    static const std::regex kLine(R"(^(\d+)\s+(\d+\.\d+)\s+(.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, m, kLine)) continue;
        if (main_pid.empty()) main_pid = m[1];
        if (m[1] == main_pid) ev.push_back({std::stod(m[2]), m[3]});
    }
    if (ev.empty()) throw std::runtime_error("empty trace");
    size_t at = 0;
    auto find = [&](const std::function<bool(const std::string&)>& pred, const char* what) {
        for (size_t k = at; k < ev.size(); ++k)
            if (pred(ev[k].text)) {
                at = k;
                return ev[k].t;
            }
        throw std::runtime_error(std::string("trace has no ") + what);
    };
    auto opens = [](const std::string& s, const char* path, const char* flags) {
        return s.rfind("openat(AT_FDCWD, \"", 0) == 0 && s.find(path) != std::string::npos &&
               s.find(flags) != std::string::npos;
    };
    double t0 = ev.front().t;
    double fetch = find([&](const std::string& s) { return opens(s, "\"/var/tmp/update-", "O_"); },
                        "temporary update-config");
    double verify =
        find([&](const std::string& s) { return opens(s, "\"/var/tmp/update-", "O_RDWR"); }, "verification");
    ++at;
    find([&](const std::string& s) { return opens(s, "\"/var/tmp/update-", "O_RDONLY"); }, "digest");
    ++at;
    double parse =
        find([&](const std::string& s) { return opens(s, "\"/var/tmp/update-", "O_RDONLY"); }, "parse");
    // The device query reads the core version from the status file before
    // the fetch; the reading that counts comes after the parse.
    double status =
        find([&](const std::string& s) { return opens(s, "\"/var/lib/dpkg/status\"", "O_"); }, "status file");
    size_t opened = at;
    if (ev[at].text.find("<unfinished") != std::string::npos)
        while (opened + 1 < ev.size() && ev[++opened].text.rfind("<... openat resumed>", 0) != 0) {
        }
    std::string fd = ev[opened].text.substr(ev[opened].text.rfind('=') + 1);
    fd.erase(0, fd.find_first_not_of(' '));
    double planning = find(
        [&](const std::string& s) {
            return s.rfind("close(" + fd + ")", 0) == 0 || s.rfind("close(" + fd + " <unfinished", 0) == 0;
        },
        "status file closed");
    double output = find([](const std::string& s) { return s.rfind("write(1, ", 0) == 0; }, "message");
    double end = ev.back().t;
    return {{"start", fetch - t0},     {"fetch", verify - fetch},          {"verify", parse - verify},
            {"parse", status - parse}, {"status file", planning - status}, {"planning", output - planning},
            {"output", end - output}};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 21;
    if (rounds < 1) rounds = 1;
    try {
        sandbox::Repo repo;
        Result p = repo.publish_raw(update_config());
        if (p.status != 0) throw std::runtime_error("publish failed: " + p.err);
        sandbox::Device dev;
        dev.write("/etc/device_id", "3f9a0c21b7d84e56a1c0ffee12345678\n");
        dev.write("/var/lib/dpkg/status", status_file());
        std::string names;
        for (int i = 0; i < kInstalled; ++i) names += (i == 0 ? "vark" : pkg_name(i)) + "\n";
        dev.write("/root/names", names);
        Result r = dev.run(
            "cd /var/lib/dpkg/info && rm -f *.list *.md5sums && while read n; do printf "
            "'/.\\n/usr\\n/usr/share\\n/usr/share/doc\\n/usr/share/doc/%s\\n/usr/share/doc/%s/copyright\\n' "
            "$n $n > $n.list; done < /root/names");
        if (r.status != 0) throw std::runtime_error("cannot seed the file lists: " + r.err);
        sandbox::ServiceOptions o;
        o.repository = repo.dir();
        sandbox::Service svc(dev, o);

        // The check run must list exactly the offered packages.
        r = dev.run("corvane -p 3 3>/root/records >/dev/null 2>&1; cat /root/records");
        size_t listed = 0;
        for (size_t at = 0; (at = r.out.find("\"currentVersion\"", at)) != std::string::npos; ++at) ++listed;
        if (r.status != 0 || listed != static_cast<size_t>(kOffered) ||
            r.out.find("\"result\":\"succ\"") == std::string::npos)
            throw std::runtime_error("the check run did not list " + std::to_string(kOffered) +
                                     " packages (" + std::to_string(listed) + "): " + r.out.substr(0, 400));

        std::string host;
        int port = 0;
        bool tls = false;
        sandbox::url_host_port(settings::kProdUrl, host, port, tls);
        dev.write("/root/peer.sh",
                  "set -e\n"
                  "curl -s -o /root/uc 'https://" +
                      host +
                      "/?rid=bench'\n"
                      "head -c -256 /root/uc > /root/uc.doc\n"
                      "tail -c 256 /root/uc > /root/uc.sig\n"
                      "openssl dgst -sha256 -verify " +
                      shell_quote(UPDATE_PUBKEY) +
                      " -signature /root/uc.sig /root/uc.doc >/dev/null\n"
                      "dpkg-query -W > /root/installed\n",
                  0755);
        r = dev.run("sh /root/peer.sh && wc -l < /root/installed");
        if (r.status != 0 || atoi(r.out.c_str()) != kInstalled)
            throw std::runtime_error("the peer pipeline failed: " + r.out + r.err);

        const std::string timer = shell_quote(RUN_TIMER);
        const std::string ours = timer + " -o /root/t.ours.$i corvane >/dev/null 2>&1";
        const std::string peer = timer + " -o /root/t.peer.$i sh /root/peer.sh >/dev/null 2>&1";
        // The program's start alone, for reference: loading it and its
        // libraries and printing the version.
        const std::string start = timer + " -o /root/t.start.$i corvane -V >/dev/null 2>&1";
        r = dev.run("rm -f /root/t.*; for i in $(seq " + std::to_string(rounds) +
                    "); do if [ $((i % 2)) = 1 ]; then " + ours + "; " + peer + "; else " + peer + "; " +
                    ours + "; fi; " + start + "; done");
        if (r.status != 0) throw std::runtime_error("a round failed: " + r.err);
        std::vector<double> ow, pw, oc, pc, sw;
        long own_peak = 0;
        for (int i = 1; i <= rounds; ++i) {
            Sample so = parse_sample(dev.read("/root/t.ours." + std::to_string(i)));
            Sample sp = parse_sample(dev.read("/root/t.peer." + std::to_string(i)));
            if (so.status != 0 || sp.status != 0) throw std::runtime_error("a measured run failed");
            ow.push_back(so.wall);
            oc.push_back(so.cpu);
            pw.push_back(sp.wall);
            pc.push_back(sp.cpu);
            own_peak = std::max(own_peak, so.own_peak);
            sw.push_back(parse_sample(dev.read("/root/t.start." + std::to_string(i))).wall);
        }
        double ratio = median(ow) / median(pw);
        printf(
            "check run, %d installed packages, %d offered newer, HTTPS on loopback in a sandbox device; "
            "median of %d rounds\n",
            kInstalled, kOffered, rounds);
        printf("  corvane (check mode):                      wall %8.2f ms  cpu %8.2f ms  peak %ld KiB\n",
               median(ow) * 1e3, median(oc) * 1e3, own_peak);
        printf("  curl + openssl dgst -verify + dpkg-query:  wall %8.2f ms  cpu %8.2f ms\n", median(pw) * 1e3,
               median(pc) * 1e3);
        printf("  corvane -V (process start alone):           wall %8.2f ms\n", median(sw) * 1e3);
        printf("  ratio wall %.3f (goal <= 0.5)  cpu %.3f\n", ratio, median(oc) / median(pc));
        bench::ratio_figure(
            "check run, 2,000 installed / 500 offered: corvane / curl + openssl + dpkg-query (wall)",
            bench::fmt("%.2f ms", median(ow) * 1e3), bench::fmt("%.2f ms", median(pw) * 1e3), ratio, 0.5);
        bench::ratio_figure(
            "check run, 2,000 installed / 500 offered: corvane / curl + openssl + dpkg-query (CPU)",
            bench::fmt("%.2f ms", median(oc) * 1e3), bench::fmt("%.2f ms", median(pc) * 1e3),
            median(oc) / median(pc), 0);
        bench::figure("process start alone: corvane -V", bench::fmt("%.2f ms", median(sw) * 1e3), "-", "-",
                      "-", "-");
        bench::figure("check run, 2,000 installed / 500 offered: corvane peak resident",
                      std::to_string(own_peak) + " KiB", "-", "-", "-", "-");

        // Where the time goes: medians of each phase over traced runs.
        const int traced = 7;
        std::map<std::string, std::vector<double>> by_phase;
        std::vector<std::string> order;
        std::vector<double> totals;
        for (int i = 0; i < traced; ++i) {
            // Only the calls that mark the cuts stop the program (seccomp-bpf
            // lets the others through untouched), so the trace adds little.
            r = dev.run(
                "strace -f --seccomp-bpf -ttt -e trace=openat,close,write,unlink,exit_group -o /root/trace "
                "corvane >/dev/null 2>&1");
            if (r.status != 0) throw std::runtime_error("the traced run failed");
            double total = 0;
            std::string trace = dev.read("/root/trace");
            std::vector<std::pair<std::string, double>> cut;
            try {
                cut = phases(trace);
            } catch (const std::exception&) {
                // Kept for a look at what the program did instead.
                FILE* f = fopen("check_bench-trace.txt", "w");
                if (f) {
                    fputs(trace.c_str(), f);
                    fclose(f);
                }
                throw;
            }
            for (const auto& [name, s] : cut) {
                if (i == 0) order.push_back(name);
                by_phase[name].push_back(s);
                total += s;
            }
            totals.push_back(total);
        }
        printf(
            "where the program's time goes: its main thread cut at the calls of strace -f --seccomp-bpf "
            "-ttt -e trace=openat,close,write,unlink,exit_group, median of %d traced runs (each stop "
            "costs, most of all in start, which opens every library: the shares count more than the "
            "times):\n",
            traced);
        double total = median(totals);
        for (const auto& name : order) {
            double s = median(by_phase[name]);
            printf("  %-12s %8.2f ms  %5.1f%%\n", name.c_str(), s * 1e3, 100 * s / total);
            bench::figure("check run under strace: " + name,
                          bench::fmt("%.2f ms", s * 1e3) + bench::fmt(" (%.1f%%)", 100 * s / total), "-", "-",
                          "-", "-");
        }
        printf("  %-12s %8.2f ms\n", "traced run", total * 1e3);
        // Where its CPU time goes: perf samples over a few runs, with call
        // chains, the share of the samples spent in (or below) the functions
        // that mark the run's stages, both threads together.
        r = dev.run(
            "perf record -q --call-graph dwarf -F 5000 -o /root/perf.data -- sh -c 'for i in 1 2 3 4 5; do "
            "corvane >/dev/null 2>&1; done' >/dev/null 2>&1 && perf report -i /root/perf.data --stdio --comm "
            "corvane --children --sort sym -g none -q 2>/dev/null");
        static const std::pair<const char*, const char*> kMarks[] = {
            {"_dl_start", "dynamic loading before main"},
            {"curl_download", "curl_download (all downloads)"},
            {"X509_STORE_load_file_ex", "CA bundle loaded by OpenSSL"},
            {"X509_STORE_CTX_get_by_subject", "CA directory looked up by OpenSSL"},
            {"verify_update_config_file", "verify_update_config_file"},
            {"PPJson::Document::parse", "PPJson::Document::parse"},
            {"parse_deb_list", "parse_deb_list (status file)"},
            {"do_update_packages", "do_update_packages (planning)"},
            {"PPJson::MutDocument::write", "MutDocument::write (result text)"},
            {"output_json", "output_json"},
            {"report_speed_thread", "report_speed_thread (reporter thread)"},
        };
        Result by_dso = dev.run(
            "perf report -i /root/perf.data --stdio --comm corvane --no-children --sort dso -g none "
            "-q 2>/dev/null | head -8");
        if (r.status == 0 && !r.out.empty()) {
            printf(
                "CPU samples of the program (perf record --call-graph dwarf, 5 runs), share in and "
                "below (a lower bound where a chain could not be unwound):\n");
            for (const auto& [sym, label] : kMarks) {
                double share = bench::perf_share(r.out, sym);
                printf("  %-40s %5.1f%%\n", label, share);
                bench::figure(std::string("check run CPU samples (perf): ") + label,
                              bench::fmt("%.1f%%", share), "-", "-", "-", "-");
            }
            printf("  by library (its own samples):\n%s", by_dso.out.c_str());
        } else {
            printf("perf could not sample the program (%s)\n", r.err.c_str());
        }
        printf("%s\n", ratio <= 0.5 ? "goal met" : "GOAL MISSED");
        return ratio <= 0.5 ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "check_bench: %s\n", e.what());
        return 2;
    }
}
