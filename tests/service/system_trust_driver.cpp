// Test driver for the trust of HTTPS transfers, run inside a sandbox device:
// one URL through the three ways the client reaches a server.
//
//   system_trust_driver URL              "handle RC download RC report RC"
//   system_trust_driver URL no-ca-dir    "handle RC", as if libcurl named no
//                                        CA directory
//
// handle: libcurl's result code for a bare transfer set up with the
// client's trust; download and report: what curl_download and report_curl
// return for the same URL. Diagnostics go to standard error.
#include <curl/curl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "service/http.h"
#include "service/report.h"
#include "util/raii.h"

namespace {

using CurlPtr = util::CPtr<CURL, curl_easy_cleanup>;

size_t discard(void* /*buf*/, size_t size, size_t n, void* /*ctx*/) { return size * n; }

int transfer(const char* url, bool names_dir) {
    CurlPtr h(curl_easy_init());
    if (!h) return -1;
    curl_easy_setopt(h.get(), CURLOPT_URL, url);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_system_trust_as(h.get(), url, names_dir);
    return curl_easy_perform(h.get());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "no-ca-dir")) {
        fprintf(stderr, "usage: system_trust_driver URL [no-ca-dir]\n");
        return 2;
    }
    openlog("system_trust_driver", LOG_PERROR, LOG_USER);
    if (http_global_init() != 0) return 3;
    const char* url = argv[1];
    if (argc == 3) {
        printf("handle %d\n", transfer(url, false));
        return 0;
    }
    const char* dest = "/tmp/system-trust-download";
    int download = curl_download(url, dest, "");
    unlink(dest);
    int report = report_curl(url, "00112233445566778899aabbccddeeff00112233", nullptr);
    printf("handle %d download %d report %d\n", transfer(url, true), download, report);
    return 0;
}
