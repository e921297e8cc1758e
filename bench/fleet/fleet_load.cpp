// Device side of the fleet benchmark, run inside a sandbox device beside
// one server:
//
//   fleet_load BASE_URL PACKAGE_URL CDN_KEY CA_FILE DEVICES CONCURRENCY
//
// DEVICES simulated devices, CONCURRENCY at a time, each making a device
// query (BASE_URL?rid=...), one signed download of PACKAGE_URL (signed with
// CDN_KEY) and one signed speed report (BASE_URL report?mi=...), every
// request on a connection of its own over HTTPS verified against CA_FILE.
// As in the program, a device's download resumes the TLS session of its
// query (one session cache per run); its report starts afresh.
// The requests are made kind by kind (every device's query, then every
// download, then every report), so that the CPU time the servers spend in
// each pass is that kind's alone. The servers are the processes of this PID
// namespace named nginx and corvane-service; their CPU time is read from
// /proc before and after each pass.
//
// Prints one line per kind:
//   KIND <kind> <p50 ms> <p99 ms> <nginx CPU ms per request> <corvane-service CPU ms per request> <failures>
#include <curl/curl.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_requests.h"
#include "service/dlurl.h"
#include "util/raii.h"

namespace {

void free_share(CURLSH* s) { curl_share_cleanup(s); }
using SharePtr = util::CPtr<CURLSH, free_share>;

enum Kind { kQuery, kDownload, kReport, kKinds };
const char* const kKindNames[kKinds] = {"query", "download", "report"};

// CPU time (user and system, in ms) of this namespace's processes named comm.
double cpu_ms(const std::string& comm) {
    double ticks = 0;
    util::DirPtr d(opendir("/proc"));
    if (!d) return 0;
    while (dirent* e = readdir(d.get())) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string dir = std::string("/proc/") + e->d_name;
        std::ifstream c(dir + "/comm");
        std::string name;
        if (!std::getline(c, name) || name != comm) continue;
        std::ifstream s(dir + "/stat");
        std::string stat;
        std::getline(s, stat);
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        // Fields 3 to 13 come before utime and stime (14 and 15).
        for (int i = 3; i <= 13; ++i) rest >> field;
        double utime = 0, stime = 0;
        rest >> utime >> stime;
        ticks += utime + stime;
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: fleet_load BASE_URL PACKAGE_URL CDN_KEY CA_FILE DEVICES CONCURRENCY\n");
        return 2;
    }
    const std::string base = argv[1], package = argv[2], cdn_key = argv[3];
    // As long as a download of the package may take under the whole fleet.
    const load::Client client{argv[4], 120};
    int devices = atoi(argv[5]), concurrency = atoi(argv[6]);
    if (devices < 1 || concurrency < 1) return 2;
    if (!load::start_process()) return 3;
    unsigned long long package_size = 0;
    if (load::request(client, to_cdn_url(package.c_str(), cdn_key.c_str()), nullptr, &package_size) < 0) {
        fprintf(stderr, "fleet_load: the package cannot be downloaded\n");
        return 1;
    }

    // A device's session cache, used by one thread at a time.
    std::vector<SharePtr> sessions;
    for (int d = 0; d < devices; ++d) {
        sessions.emplace_back(curl_share_init());
        if (!sessions.back() || curl_share_setopt(sessions.back().get(), CURLSHOPT_SHARE,
                                                  CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
            return 3;
    }
    int failed_total = 0;
    for (int k = 0; k < kKinds; ++k) {
        std::mutex mu;
        std::vector<double> ms;
        std::atomic<int> next{0}, failures{0};
        auto one = [&](int d) {
            std::string mi = load::machine_id(d);
            double t = -1;
            if (k == kQuery) {
                t = load::query(client, base, mi);
            } else if (k == kDownload) {
                unsigned long long got = 0;
                t = load::request(client, to_cdn_url(package.c_str(), cdn_key.c_str()), nullptr, &got,
                                  sessions[static_cast<size_t>(d)].get());
                if (got != package_size) t = -1;
            } else {
                t = load::report(client, base, mi, package_size / 5);
            }
            if (t < 0) {
                ++failures;
                return;
            }
            std::lock_guard<std::mutex> lock(mu);
            ms.push_back(t);
        };
        double site0 = cpu_ms("nginx"), svc0 = cpu_ms("corvane-service");
        std::vector<std::thread> workers;
        for (int w = 0; w < std::min(concurrency, devices); ++w)
            workers.emplace_back([&] {
                for (int d; (d = next++) < devices;) one(d);
            });
        for (auto& t : workers) t.join();
        double site = cpu_ms("nginx") - site0, svc = cpu_ms("corvane-service") - svc0;
        printf("KIND %s %.2f %.2f %.4f %.4f %d\n", kKindNames[k], load::percentile(ms, 50),
               load::percentile(ms, 99), site / devices, svc / devices, failures.load());
        failed_total += failures;
    }
    curl_global_cleanup();
    return failed_total == 0 ? 0 : 1;
}
