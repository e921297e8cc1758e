// The maker's side under a fleet's load: the same repository (a 1 MiB
// package) served by corvane-service and by the nginx release site (with
// corvane-service behind it as the report collector), each in a sandbox
// device of its own, one after the other, with fleet_load playing the
// devices (see there). The server, and the collector beside it, run on one
// core; the load generator on others, so the server's CPU time is its own.
//
// Goals: the site's CPU per download at most half of corvane-service's; the
// site's p99 for queries and downloads no higher than corvane-service's.
// Reports pass through the site to the same collector: their added p99 and
// the site's own CPU are shown beside the collector's, with no goal.
//
// The two servers take turns for three rounds; every figure is the median
// of its three, as the machine is shared and one round's p99 moves.
//
// Run as root: build-dir/bench/fleet/fleet_bench [devices [concurrency [rounds]]]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "figure.h"
#include "sandbox/kit.h"
#include "sandbox/reference_service.h"
#include "settings.h"

namespace {

// Bytes that do not compress, so a package has its size on the wire.
std::string noise(size_t n) { return kit::noise(n, 7); }

struct Kind {
    double p50 = 0, p99 = 0, site_cpu = 0, svc_cpu = 0;
    int failures = 0;
};

std::map<std::string, Kind> run(sandbox::Server server, const sandbox::Repo& repo, const std::string& pkg,
                                const std::string& server_cpu, const std::string& load_cpus,
                                const std::string& devices, const std::string& concurrency) {
    sandbox::Device dev;
    sandbox::ServiceOptions o;
    o.server = server;
    o.repository = repo.dir();
    o.cpus = server_cpu;
    sandbox::Service svc(dev, o);
    sandbox::Result r =
        dev.run("taskset -c " + load_cpus + " " + sandbox::shell_quote(FLEET_LOAD) + " " +
                sandbox::shell_quote(std::string(settings::kProdUrl)) + " " +
                sandbox::shell_quote(std::string(settings::kProdUrl) + pkg) + " " +
                sandbox::shell_quote(sandbox::kDevCdnKey) + " " +
                sandbox::shell_quote(sandbox::Service::ca_cert()) + " " + devices + " " + concurrency);
    if (r.status != 0)
        throw std::runtime_error(std::string(sandbox::server_name(server)) + ": " + r.out + r.err);
    std::map<std::string, Kind> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string tag, name;
        Kind k;
        if (l >> tag >> name >> k.p50 >> k.p99 >> k.site_cpu >> k.svc_cpu >> k.failures && tag == "KIND")
            out[name] = k;
    }
    if (out.size() != 3) throw std::runtime_error("fleet_load printed no figures: " + r.out + r.err);
    return out;
}

// The median of each figure over the rounds; failures are summed.
std::map<std::string, Kind> median(const std::vector<std::map<std::string, Kind>>& rounds) {
    std::map<std::string, Kind> out;
    for (const char* k : {"query", "download", "report"}) {
        auto mid = [&](double Kind::*f) {
            std::vector<double> v;
            for (const auto& r : rounds) v.push_back(r.at(k).*f);
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        Kind m;
        m.p50 = mid(&Kind::p50);
        m.p99 = mid(&Kind::p99);
        m.site_cpu = mid(&Kind::site_cpu);
        m.svc_cpu = mid(&Kind::svc_cpu);
        for (const auto& r : rounds) m.failures += r.at(k).failures;
        out[k] = m;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string devices = argc > 1 ? argv[1] : "2000";
    std::string concurrency = argc > 2 ? argv[2] : "200";
    int rounds = argc > 3 ? atoi(argv[3]) : 3;
    if (rounds < 1) rounds = 1;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    if (cores < 3) {
        fprintf(stderr, "fleet_bench: needs at least 3 cores (one for the server, others for the load)\n");
        return 2;
    }
    // Core 0 is left to the machine; the server and its collector share
    // core 1; the load generator takes up to four cores after it.
    const std::string server_cpu = "1";
    const std::string load_cpus = "2-" + std::to_string(std::min(cores - 1, 5L));
    try {
        sandbox::Repo repo;
        std::string pkg = repo.add_deb("bench", "1.0", {{"usr/share/bench/blob", noise((1 << 20) - 1024)}});
        sandbox::Result p = repo.publish(R"({"branchId":3,"packages":[{"file":")" + pkg + R"("}]})");
        if (p.status != 0) throw std::runtime_error("publish failed: " + p.err);
        std::vector<std::map<std::string, Kind>> ref_rounds, site_rounds;
        for (int i = 0; i < rounds; ++i) {
            ref_rounds.push_back(
                run(sandbox::Server::reference, repo, pkg, server_cpu, load_cpus, devices, concurrency));
            site_rounds.push_back(
                run(sandbox::Server::nginx, repo, pkg, server_cpu, load_cpus, devices, concurrency));
        }
        auto ref = median(ref_rounds), site = median(site_rounds);

        printf(
            "%s devices, %s at a time, each a device query, a signed download of a 1 MiB package and a\n"
            "signed speed report, every request on a new HTTPS connection on loopback; the requests are\n"
            "made kind by kind so each pass's server CPU time is that kind's alone. Medians of %d rounds\n"
            "taken in turns.\n",
            devices.c_str(), concurrency.c_str(), rounds);
        printf(
            "server (corvane-service, or nginx with one worker and corvane-service as collector) on core "
            "%s;\n"
            "load generator on cores %s; the machine has %ld cores, shared with whatever else runs.\n\n",
            server_cpu.c_str(), load_cpus.c_str(), cores);
        printf("%-9s | %-34s | %-52s\n", "", "corvane-service", "nginx site (+ collector)");
        printf("%-9s | %8s %8s %14s | %8s %8s %14s %14s\n", "kind", "p50 ms", "p99 ms", "CPU ms/req",
               "p50 ms", "p99 ms", "site CPU ms/req", "collector ms/req");
        int failures = 0;
        for (const char* k : {"query", "download", "report"}) {
            const Kind &a = ref[k], &b = site[k];
            printf("%-9s | %8.2f %8.2f %14.4f | %8.2f %8.2f %14.4f %14.4f\n", k, a.p50, a.p99, a.svc_cpu,
                   b.p50, b.p99, b.site_cpu, b.svc_cpu);
            failures += a.failures + b.failures;
        }
        printf("failed requests: %d\n", failures);

        auto ms = [](double v) { return bench::fmt("%.4f ms", v); };
        bool met = true;
        auto goal = [&](const std::string& what, double ours, double peer, double limit, bool cpu) {
            double ratio = peer > 0 ? ours / peer : 0;
            met = met && peer > 0 && ratio <= limit;
            bench::ratio_figure(what, cpu ? ms(ours) : bench::fmt("%.2f ms", ours),
                                cpu ? ms(peer) : bench::fmt("%.2f ms", peer), ratio, limit);
        };
        goal("site CPU per download vs corvane-service", site["download"].site_cpu, ref["download"].svc_cpu,
             0.5, true);
        goal("site p99 query vs corvane-service", site["query"].p99, ref["query"].p99, 1.0, false);
        goal("site p99 download vs corvane-service", site["download"].p99, ref["download"].p99, 1.0, false);
        bench::ratio_figure("site CPU per query vs corvane-service", ms(site["query"].site_cpu),
                            ms(ref["query"].svc_cpu),
                            ref["query"].svc_cpu > 0 ? site["query"].site_cpu / ref["query"].svc_cpu : 0, 0);
        bench::figure("report: site's own CPU beside the collector's", ms(site["report"].site_cpu),
                      ms(site["report"].svc_cpu), "-", "-", "-");
        bench::figure("report: p99 added by the site",
                      bench::fmt("%.2f ms", site["report"].p99 - ref["report"].p99), "-", "-", "-", "-");
        bench::figure("fleet: failed requests", std::to_string(failures), "-", "-", "0",
                      failures ? "NOT met" : "met");
        return met && failures == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "fleet_bench: %s\n", e.what());
        return 2;
    }
}
