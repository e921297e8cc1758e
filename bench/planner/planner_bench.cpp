// List-mode planning against one package download, in one run.
//
// Planning: do_update_packages in list mode over generated update-configs of
// 2,000 and 10,000 entries forming one dependency chain, listed in best
// order (each entry after the one it depends on: no deferrals) and in worst
// order (the chain listed backwards: one entry settles per pass). Half the
// packages are installed in an older version, so every entry is compared
// and listed. Each round parses the document afresh (the run's first call
// meets cold handle caches) and times the call alone; medians are printed,
// with the literal pass-and-remove walk beside them for reference.
//
// Peer: curl_download of a 1 MiB package from the reference service over
// HTTPS (verification on) on loopback inside a sandbox device, timed around
// the call by the device-side planner_fetch.
//
// Goal: planning 2,000 entries in worst order costs less than that download.
//
// Run as root: build-dir/bench/planner/planner_bench [download rounds]
// (planning takes five times as many rounds: it is cheap, and this machine
// is shared).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figure.h"
#include "median.h"
#include "packages/planner.h"
#include "packages/planner_model.h"
#include "ppjson/ppjson.h"
#include "runtime/state.h"
#include "sandbox/reference_service.h"
#include "service/dlurl.h"
#include "settings.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench::median;

std::string pkg_name(int i) {
    char b[32];
    snprintf(b, sizeof b, "pkg-%05d", i);
    return b;
}

// Entries shaped like the publisher's, entry k depending on entry k - 1.
std::string make_config(int n, bool worst) {
    std::string s = R"({"branchId":3,"packages":[)";
    for (int j = 0; j < n; ++j) {
        int k = worst ? n - 1 - j : j;
        std::string name = pkg_name(k);
        std::string version = "2." + std::to_string(k % 97) + "-1";
        char sign[65];
        for (int h = 0; h < 64; ++h) sign[h] = "0123456789abcdef"[(k * 31 + h * 7) % 16];
        sign[64] = 0;
        if (j) s += ",";
        s += R"({"packageName":")" + name + R"(","version":")" + version + R"(","url":")" +
             settings::kProdUrl + "pool/" + name + "_" + version + R"(_arm64.deb","sign":")" + sign +
             R"(","size":")" + std::to_string(10000 + k * 13) +
             R"(","dlkey":"Y2RuLWtleS1mb3ItYmVuY2g=","installSpace":")" + std::to_string(40 + k % 300) +
             R"(K","reboot":0)";
        if (k) s += R"(,"depends":[")" + pkg_name(k - 1) + "\"]";
        s += "}";
    }
    return s + "]}";
}

void install_half(int n) {
    g_deb_list.clear();
    for (int k = 0; k < n; k += 2) g_deb_list[pkg_name(k)] = "1." + std::to_string(k % 97) + "-1";
}

struct Timing {
    double ms = 0;
    int64_t ret = 0;
    std::string listed;
};

template <typename F>
Timing time_plan(const std::string& text, int rounds, F plan) {
    std::vector<double> ms;
    Timing t;
    for (int r = 0; r < rounds; ++r) {
        PPJson::Document doc;
        PPJson::Value root;
        if (!doc.parse(text.data(), text.size(), root))
            throw std::runtime_error("generated config unreadable");
        PPJson::MutDocument d;
        PPJson::MutValue out(d);
        auto t0 = Clock::now();
        t.ret = plan(root, d, out);
        std::chrono::duration<double, std::milli> dt = Clock::now() - t0;
        ms.push_back(dt.count());
        if (r == 0) {
            unsigned long len = 0;
            char* s = d.write(out, &len);
            t.listed.assign(s ? s : "", len);
            free(s);
        }
    }
    t.ms = median(ms);
    return t;
}

double download_ms(int rounds) {
    sandbox::Repo repo;
    repo.add_file("pool/placeholder", "x", 0644);
    sandbox::Device dev;
    sandbox::ServiceOptions o;
    o.repository = repo.dir();
    sandbox::Service svc(dev, o);
    const std::string file = "pool/bench-planner_1.0_arm64.deb";
    sandbox::Result r =
        dev.run("head -c 1M /dev/urandom > " + std::string(sandbox::Service::kRepoDir) + "/" + file);
    if (r.status != 0) throw std::runtime_error("cannot make the package: " + r.err);
    std::string url = to_cdn_url((std::string(settings::kProdUrl) + file).c_str(), sandbox::kDevCdnKey);
    // One warm-up round, not counted: the first one pays for page-cache misses.
    r = dev.run(sandbox::shell_quote(PLANNER_FETCH) + " " + sandbox::shell_quote(url) +
                " /var/tmp/bench-planner.deb " + std::to_string(rounds + 1));
    if (r.status != 0) throw std::runtime_error("download failed: " + r.out + r.err);
    std::istringstream in(r.out);
    std::vector<double> ms;
    double s;
    in >> s;
    while (in >> s) ms.push_back(s * 1000);
    if (ms.size() != static_cast<size_t>(rounds)) throw std::runtime_error("download timings: " + r.out);
    r = dev.run("stat -c %s /var/tmp/bench-planner.deb");
    if (r.out != "1048576\n") throw std::runtime_error("download of the wrong size: " + r.out);
    return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 7;
    if (rounds < 1) rounds = 1;
    const int plan_rounds = 5 * rounds;
    // The stdout lines of unresolved entries and the fail message would
    // mark a broken generator; none are expected.
    g_output_pipe = 2;
    try {
        printf("do_update_packages list mode, one dependency chain, median of %d rounds (fresh parse each)\n",
               plan_rounds);
        printf("%8s %-6s %12s %12s\n", "entries", "order", "ours ms", "literal ms");
        double ours[2][2] = {};
        bool ok = true;
        const int sizes[] = {2000, 10000};
        for (int si = 0; si < 2; ++si) {
            int n = sizes[si];
            install_half(n);
            for (int worst = 0; worst < 2; ++worst) {
                std::string text = make_config(n, worst);
                Timing t = time_plan(text, plan_rounds,
                                     [](PPJson::Value& root, PPJson::MutDocument& d, PPJson::MutValue& out) {
                                         bool reboot = false;
                                         return do_update_packages(root, true, d, out, reboot);
                                     });
                int64_t want = 0;
                for (int k = 0; k < n; ++k) want += 10000 + k * 13;
                if (t.ret != want) throw std::runtime_error("unexpected total " + std::to_string(t.ret));
                ours[si][worst] = t.ms;
                // The literal walk for reference (and as a check of the
                // result), once; 10,000 in worst order would take minutes.
                std::string lit = "-";
                if (!(n == 10000 && worst)) {
                    Timing l = time_plan(text, 1, planner_model::list_packages);
                    if (l.ret != t.ret || l.listed != t.listed)
                        throw std::runtime_error("literal walk disagrees at " + std::to_string(n));
                    char b[32];
                    snprintf(b, sizeof b, "%.3f", l.ms);
                    lit = b;
                }
                printf("%8d %-6s %12.3f %12s\n", n, worst ? "worst" : "best", t.ms, lit.c_str());
                fflush(stdout);
            }
        }
        printf("growth 2000 -> 10000 entries: best x%.2f, worst x%.2f (linear x5, quadratic x25)\n",
               ours[1][0] / ours[0][0], ours[1][1] / ours[0][1]);

        double dl = download_ms(rounds);
        printf("curl_download, 1 MiB over HTTPS on loopback in a sandbox device: %.3f ms (median of %d)\n",
               dl, rounds);
        double ratio = ours[0][1] / dl;
        printf("ratio planning 2000 worst / download: %.4f (goal < 1)\n", ratio);
        printf("ratio planning 10000 worst / download: %.4f\n", ours[1][1] / dl);
        ok = ratio < 1;
        bench::figure("list-mode planning of 2,000 entries, worst order / curl_download of 1 MiB",
                      bench::fmt("%.3f ms", ours[0][1]), bench::fmt("%.3f ms", dl), bench::fmt("%.4f", ratio),
                      "< 1", ok ? "met" : "NOT met");
        bench::ratio_figure("list-mode planning of 10,000 entries, worst order / curl_download of 1 MiB",
                            bench::fmt("%.3f ms", ours[1][1]), bench::fmt("%.3f ms", dl), ours[1][1] / dl, 0);
        printf("%s\n", ok ? "goal met" : "GOAL MISSED");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "planner_bench: %s\n", e.what());
        return 2;
    }
}
