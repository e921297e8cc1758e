// Device side of the service benchmark: many devices at once against the
// reference service.
//
//   service_load BASE_URL PACKAGE_URL CDN_KEY CA_FILE DEVICES CONCURRENCY IDLE
//
// Each device makes the requests of an update check and download, each on a
// connection of its own as the program makes them: the update-config query
// (BASE_URL?rid=...), the signed download of PACKAGE_URL (signed with
// CDN_KEY) and a signed speed report (BASE_URL report?mi=...). CONCURRENCY
// devices run at a time until DEVICES have run. TLS is verified against
// CA_FILE alone: libcurl reads its CA file afresh for every new handle, and
// Debian's whole bundle would cost the clients more than the service's
// work. Meanwhile IDLE connections to
// the service's listeners (half to port 443, half to port 80) send nothing;
// each one the service closes is opened again at once, so that many are
// always open.
//
// Before the load, with the idle connections open, a series of update-config
// queries runs alone: one that waited behind an idle connection would take
// the service's idle time-out (seconds); each must be answered within
// kHeldMs. Prints requests per second and latency percentiles; exit status
// 0 when every request succeeded and the check held.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figure.h"
#include "load_requests.h"
#include "service/dlurl.h"
#include "util/raii.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far below the service's idle time-out, far above a lone request on loopback.
constexpr double kHeldMs = 1000;

enum Kind { kConfig, kDownload, kReport, kKinds };
const char* const kKindNames[kKinds] = {"config", "download", "report"};

struct Sample {
    Kind kind;
    double ms;
};

struct Urls {
    std::string base, package, cdn_key, ca_file;
};

Urls g_urls;

std::mutex g_mu;
std::vector<Sample> g_samples;
std::atomic<int> g_failures{0};
std::atomic<bool> g_done{false};

void record(Kind kind, double ms) {
    if (ms < 0) {
        ++g_failures;
        return;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_samples.push_back({kind, ms});
}

void run_device(const Urls& u, int device, unsigned long long package_size) {
    const load::Client c{u.ca_file};
    std::string mi = load::machine_id(device);
    record(kConfig, load::query(c, u.base, mi));
    unsigned long long got = 0;
    double ms = load::request(c, to_cdn_url(u.package.c_str(), u.cdn_key.c_str()), nullptr, &got);
    record(kDownload, got == package_size ? ms : -1);
    record(kReport, load::report(c, u.base, mi, got / 5));
}

int connect_idle(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Keeps n connections open that send nothing; counts how often the service
// closed one.
void keep_idle(int n, std::atomic<long>& reopened, std::atomic<bool>& ready) {
    std::vector<util::Fd> fds;
    std::vector<int> ports;
    for (int i = 0; i < n; ++i) {
        ports.push_back(i % 2 ? 80 : 443);
        fds.emplace_back(connect_idle(ports.back()));
    }
    ready = true;
    while (!g_done) {
        for (size_t i = 0; i < fds.size(); ++i) {
            pollfd p{fds[i].get(), POLLIN | POLLRDHUP, 0};
            if (fds[i] && poll(&p, 1, 0) == 0) continue;
            fds[i].reset(connect_idle(ports[i]));
            ++reopened;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr,
                "usage: service_load BASE_URL PACKAGE_URL CDN_KEY CA_FILE DEVICES CONCURRENCY IDLE\n");
        return 2;
    }
    g_urls = {argv[1], argv[2], argv[3], argv[4]};
    const Urls& u = g_urls;
    const load::Client client{u.ca_file};
    int devices = atoi(argv[5]), concurrency = atoi(argv[6]), idle = atoi(argv[7]);
    if (devices < 1 || concurrency < 1 || idle < 0) return 2;
    if (!load::start_process()) return 3;

    // The package's size, from one download before anything is timed.
    unsigned long long package_size = 0;
    if (load::request(client, to_cdn_url(u.package.c_str(), u.cdn_key.c_str()), nullptr, &package_size) < 0) {
        fprintf(stderr, "service_load: the package cannot be downloaded\n");
        return 1;
    }

    std::atomic<long> reopened{0};
    std::atomic<bool> idle_ready{false};
    std::thread keeper(keep_idle, idle, std::ref(reopened), std::ref(idle_ready));
    while (!idle_ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Time for the service to take them all on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Alone with the idle connections, over both listeners.
    double held_max = 0;
    bool held = true;
    for (int i = 0; i < 20; ++i) {
        std::string base = i % 2 ? "http://127.0.0.1/" : u.base;
        double ms = load::request(client, base + "?rid=" + std::to_string(i), nullptr);
        held = held && ms >= 0 && ms < kHeldMs;
        held_max = std::max(held_max, ms < 0 ? kHeldMs : ms);
    }

    std::atomic<int> next{0};
    auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < std::min(concurrency, devices); ++w)
        workers.emplace_back([&] {
            for (int d; (d = next++) < devices;) run_device(u, d, package_size);
        });
    for (auto& t : workers) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    g_done = true;
    keeper.join();

    std::vector<double> all, by_kind[kKinds];
    for (const auto& s : g_samples) {
        all.push_back(s.ms);
        by_kind[s.kind].push_back(s.ms);
    }
    printf("reference service, %d devices (%d at a time), HTTPS on loopback, a new connection per request\n",
           devices, std::min(concurrency, devices));
    printf("%d idle connections held open throughout (%ld closed by the service and opened again)\n", idle,
           reopened.load());
    printf("%zu requests in %.2f s: %.1f requests/s, %.1f MiB/s of packages\n", all.size() + g_failures,
           seconds, static_cast<double>(all.size()) / seconds,
           static_cast<double>(by_kind[kDownload].size() * package_size) / seconds / (1 << 20));
    printf("%-9s %9s %9s %9s\n", "latency", "p50 ms", "p99 ms", "max ms");
    for (int k = 0; k < kKinds; ++k)
        printf("%-9s %9.1f %9.1f %9.1f\n", kKindNames[k], load::percentile(by_kind[k], 50),
               load::percentile(by_kind[k], 99), load::percentile(by_kind[k], 100));
    printf("%-9s %9.1f %9.1f %9.1f\n", "all", load::percentile(all, 50), load::percentile(all, 99),
           load::percentile(all, 100));
    printf("failed requests: %d\n", g_failures.load());
    printf("update-config queries alone beside the idle connections: max %.1f ms (limit %.0f ms): %s\n",
           held_max, kHeldMs, held ? "no request waited behind an idle connection" : "REQUESTS WAITED");
    bench::figure("reference service, " + std::to_string(devices) + " devices: requests per second",
                  bench::fmt("%.1f/s", static_cast<double>(all.size()) / seconds), "-", "-", "-", "-");
    bench::figure("reference service: failed requests", std::to_string(g_failures.load()), "-", "-", "0",
                  g_failures == 0 ? "met" : "NOT met");
    bench::figure("reference service: config query beside idle connections, max",
                  bench::fmt("%.1f ms", held_max), "-", "-", "<= " + bench::fmt("%.0f ms", kHeldMs),
                  held ? "met" : "NOT met");
    curl_global_cleanup();
    return g_failures == 0 && held ? 0 : 1;
}
