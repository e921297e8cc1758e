// The requests a simulated device makes of an update service, for the load
// generators run inside a sandbox device (fleet_load, service_load): each
// on a connection of its own over HTTPS, verified against one CA file.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "service/report.h"
#include "util/raii.h"

namespace load {

using CurlPtr = util::CPtr<CURL, curl_easy_cleanup>;
using HeaderList = util::CPtr<curl_slist, curl_slist_free_all>;

// Readies a load generator: a closed connection does not end it, it may
// hold as many connections as it is allowed, and libcurl is started (false
// when it cannot be).
inline bool start_process() {
    signal(SIGPIPE, SIG_IGN);
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    return curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
}

// How every request of a run is made.
struct Client {
    std::string ca_file;  // libcurl reads it afresh for every new handle
    long timeout_s = 60;
};

inline size_t count_bytes(char*, size_t size, size_t n, void* ud) {
    *static_cast<unsigned long long*>(ud) += size * n;
    return size * n;
}

// One request on a new connection (resuming a TLS session of sessions when
// given); its time in milliseconds, or -1 when it failed or was not
// answered 200.
inline double request(const Client& c, const std::string& url, curl_slist* headers,
                      unsigned long long* bytes_out = nullptr, CURLSH* sessions = nullptr) {
    CurlPtr h(curl_easy_init());
    if (!h) return -1;
    unsigned long long bytes = 0;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, c.timeout_s);
    curl_easy_setopt(h.get(), CURLOPT_CAINFO, c.ca_file.c_str());
    curl_easy_setopt(h.get(), CURLOPT_CAPATH, nullptr);
    if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    if (sessions) curl_easy_setopt(h.get(), CURLOPT_SHARE, sessions);
    auto t0 = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h.get());
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    long code = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
    if (bytes_out) *bytes_out = bytes;
    return rc == CURLE_OK && code == 200 ? ms : -1;
}

// Simulated device number device's machine id.
inline std::string machine_id(int device) {
    char id[41];
    snprintf(id, sizeof id, "%032x%08x", device, 0);
    return id;
}

// The update-config query of the device with machine id mi.
inline double query(const Client& c, const std::string& base, const std::string& mi) {
    return request(c,
                   base + "?rid=" + std::to_string(time(nullptr)) + "&kv=6.1.0%230&tv=unknown&mi=" + mi +
                       "&arch=aarch64",
                   nullptr);
}

// The signed speed report of the device with machine id mi.
inline double report(const Client& c, const std::string& base, const std::string& mi,
                     unsigned long long rate) {
    unsigned long long ts = static_cast<unsigned long long>(time(nullptr));
    char sign[65];
    generate_report_sign(mi.c_str(), ts, sign);
    curl_slist* l = curl_slist_append(nullptr, ("X-Vark-Ts: " + std::to_string(ts)).c_str());
    HeaderList headers(l ? curl_slist_append(l, (std::string("X-Vark-Sign: ") + sign).c_str()) : nullptr);
    if (!headers) curl_slist_free_all(l);
    return request(c, base + "report?mi=" + mi + "&branchId=3&rate=" + std::to_string(rate), headers.get());
}

// The p-th percentile (0 to 100) of v, nearest rank; 0 when v is empty.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace load
