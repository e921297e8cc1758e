// curl_download against the curl command line, in one run: both fetch the
// same signed URL of the reference service over HTTPS (verification on) and
// over plain HTTP on loopback inside one sandbox device, into the same file,
// for a 100 MiB and a 1 GiB file. curl_download runs with a package name, so progress messages
// are formed and sent (to /dev/null) as in a package download. Each process
// is measured by GNU time inside the device: wall time, user + system CPU
// time, peak resident memory. Rounds alternate the two clients; the medians
// are compared.
//
// Goals: wall time and CPU ratios at most 1.05 on both transports, peak
// resident memory at most 16 MiB and the same for both sizes.
//
// Run as root: build-dir/bench/download/download_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figure.h"
#include "median.h"
#include "sandbox/reference_service.h"
#include "service/dlurl.h"
#include "settings.h"

namespace {

using sandbox::Result;
using sandbox::shell_quote;

struct Sample {
    double wall = 0, cpu = 0;
    long rss_kib = 0;
};

struct Transport {
    const char* label;
    const char* base;
};

struct Size {
    const char* label;
    const char* file;
    unsigned long long mib;
};

constexpr const char* kDest = "/var/tmp/bench-download.bin";

using bench::median;

// Runs cmd under GNU time in the device; the file it wrote must have size bytes.
Sample measure(sandbox::Device& dev, const std::string& cmd, unsigned long long size) {
    dev.run(std::string("rm -f ") + kDest);
    Result r = dev.run("/usr/bin/time -f 'TIME %e %U %S %M' " + cmd + " >/dev/null 2>/var/log/bench-time");
    std::string t = dev.read("/var/log/bench-time");
    if (r.status != 0) throw std::runtime_error("download failed: " + cmd + "\n" + t);
    Result st = dev.run(std::string("stat -c %s ") + kDest);
    if (std::stoull(st.out) != size) throw std::runtime_error("wrong size from " + cmd);
    size_t at = t.rfind("TIME ");
    if (at == std::string::npos) throw std::runtime_error("no timing: " + t);
    std::istringstream in(t.substr(at + 5));
    double user = 0, sys = 0;
    Sample s;
    in >> s.wall >> user >> sys >> s.rss_kib;
    s.cpu = user + sys;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1) rounds = 1;
    try {
        sandbox::Repo repo;
        repo.add_file("pool/placeholder", "x", 0644);
        sandbox::Device dev;
        sandbox::ServiceOptions o;
        o.repository = repo.dir();
        sandbox::Service svc(dev, o);

        const Size sizes[] = {{"100 MiB", "pool/bench-100m.bin", 100}, {"1 GiB", "pool/bench-1g.bin", 1024}};
        for (const auto& sz : sizes) {
            Result r = dev.run("head -c " + std::to_string(sz.mib) + "M /dev/urandom > " +
                               std::string(sandbox::Service::kRepoDir) + "/" + sz.file);
            if (r.status != 0) throw std::runtime_error("cannot make " + std::string(sz.file) + ": " + r.err);
        }

        printf("curl_download vs curl command line, on loopback in a sandbox device, %d rounds\n", rounds);
        printf("%-6s %-8s %-14s %9s %9s %10s\n", "via", "size", "client", "wall s", "cpu s", "peak KiB");
        bool ok = true;
        const Transport transports[] = {{"HTTPS", settings::kProdUrl}, {"HTTP", settings::kTestUrl}};
        for (const auto& tr : transports) {
            long ours_peak[2] = {0, 0};
            int idx = 0;
            for (const auto& sz : sizes) {
                unsigned long long bytes = sz.mib * 1024 * 1024;
                std::vector<double> ow, oc, cw, cc;
                long orss = 0, crss = 0;
                for (int i = 0; i < rounds; ++i) {
                    for (int turn = 0; turn < 2; ++turn) {
                        // The signed URL is made afresh for each fetch, inside
                        // the service's time window.
                        std::string url =
                            to_cdn_url((std::string(tr.base) + sz.file).c_str(), sandbox::kDevCdnKey);
                        bool ours = (turn + i) % 2 == 0;
                        if (ours) {
                            Sample s = measure(
                                dev,
                                shell_quote(DOWNLOAD_FETCH) + " " + shell_quote(url) + " " + kDest + " vark",
                                bytes);
                            ow.push_back(s.wall);
                            oc.push_back(s.cpu);
                            orss = std::max(orss, s.rss_kib);
                        } else {
                            Sample s = measure(
                                dev, "curl -s -o " + std::string(kDest) + " " + shell_quote(url), bytes);
                            cw.push_back(s.wall);
                            cc.push_back(s.cpu);
                            crss = std::max(crss, s.rss_kib);
                        }
                    }
                }
                double wall_ratio = median(ow) / median(cw);
                double cpu_ratio = median(oc) / median(cc);
                printf("%-6s %-8s %-14s %9.3f %9.3f %10ld\n", tr.label, sz.label, "curl_download", median(ow),
                       median(oc), orss);
                printf("%-6s %-8s %-14s %9.3f %9.3f %10ld\n", tr.label, sz.label, "curl CLI", median(cw),
                       median(cc), crss);
                printf(
                    "%-6s %-8s ratio wall %.3f (goal <= 1.05)  cpu %.3f (goal <= 1.05)  peak %ld KiB (goal "
                    "<= "
                    "16384)\n",
                    tr.label, sz.label, wall_ratio, cpu_ratio, orss);
                std::string what = std::string("download ") + sz.label + " over " + tr.label +
                                   ", curl_download / curl command line";
                bench::ratio_figure(what + ": wall", bench::fmt("%.3f s", median(ow)),
                                    bench::fmt("%.3f s", median(cw)), wall_ratio, 1.05);
                bench::ratio_figure(what + ": CPU", bench::fmt("%.3f s", median(oc)),
                                    bench::fmt("%.3f s", median(cc)), cpu_ratio, 1.05);
                bench::figure(std::string("download ") + sz.label + " over " + tr.label +
                                  ", curl_download: peak resident",
                              std::to_string(orss) + " KiB", std::to_string(crss) + " KiB", "-",
                              "<= 16384 KiB", orss <= 16384 ? "met" : "NOT met");
                ok = ok && wall_ratio <= 1.05 && cpu_ratio <= 1.05 && orss <= 16384;
                ours_peak[idx++] = orss;
            }
            // Streaming: the peak must not grow with the file.
            printf("%s peak resident memory 100 MiB -> 1 GiB: %ld -> %ld KiB\n", tr.label, ours_peak[0],
                   ours_peak[1]);
            ok = ok && ours_peak[1] <= ours_peak[0] + 512;
        }
        dev.run(std::string("rm -f ") + kDest);
        printf("%s\n", ok ? "all goals met" : "GOALS MISSED");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "download_bench: %s\n", e.what());
        return 2;
    }
}
