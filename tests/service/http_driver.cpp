// Test driver for the update-service client, run inside a sandbox device.
// It sets the process up the way the program does (library set-up, error
// reporter, device identity), runs one command and writes its outcome as a
// record on the message pipe, after the records the client itself sent.
//
//   http_driver [-p fd] [-r reqid] [-o op] [-i install_size] [-c completed]
//               [-l low_speed_seconds] [-t report_timeout] COMMAND ARGS...
//
//   download URL PATH NAME    curl_download; {"driver":"download","rc":R,"bytes":N}
//   report URL [BODY]         report_curl with the device's machine id;
//                             {"driver":"report","rc":R,"ts0":T0,"ts1":T1}
//   error CODE PKG CUR TGT    output_error; "(null)" stands for a null text
//   speed BRANCH SECONDS [AT_MS:BYTES]...
//                             starts report_speed_thread detached, adds BYTES
//                             to the counter at AT_MS after start, and ends
//                             with status 7 after SECONDS
//   race URL MS               a thread sends report_curl to URL in a loop; the
//                             program ends (status 7) after MS milliseconds
//                             with the thread inside a request
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/device_query.h"
#include "runtime/messages.h"
#include "runtime/state.h"
#include "service/http.h"
#include "service/report.h"
#include "service/speed_reporter.h"

namespace {

const char* text_arg(const char* s) { return strcmp(s, "(null)") == 0 ? nullptr : s; }

void record(const std::string& json) { output_json(json.data(), static_cast<long>(json.size())); }

int usage() {
    fprintf(stderr, "usage: http_driver [options] download|report|error|speed|race ...\n");
    return 2;
}

std::string g_race_url;

void* race_loop(void*) {
    char id[41];
    internal_get_machine_id(id);
    for (;;) report_curl(g_race_url.c_str(), id, "{}");
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    http_global_init();
    set_report_identity(internal_get_machine_id, URLEncode);
    set_error_reporter(report_error);

    int opt;
    while ((opt = getopt(argc, argv, "+p:r:o:i:c:l:t:")) != -1) {
        switch (opt) {
            case 'p': g_output_pipe = atoi(optarg); break;
            case 'r': g_reqid = optarg; break;
            case 'o': g_op = atoi(optarg); break;
            case 'i': g_install_size = atoll(optarg); break;
            case 'c': g_completed_size = atoll(optarg); break;
            case 'l': http_timeouts().download_low_speed_time = atol(optarg); break;
            case 't': http_timeouts().report_total = atol(optarg); break;
            default: return usage();
        }
    }
    std::vector<std::string> a(argv + optind, argv + argc);
    if (a.empty()) return usage();

    if (a[0] == "download" && a.size() == 4) {
        int rc = curl_download(a[1].c_str(), a[2].c_str(), a[3].c_str());
        record("{\"driver\":\"download\",\"rc\":" + std::to_string(rc) +
               ",\"bytes\":" + std::to_string(g_report_bytes.load()) + "}");
        return 0;
    }
    if (a[0] == "report" && (a.size() == 2 || a.size() == 3)) {
        char id[41];
        internal_get_machine_id(id);
        long long ts0 = time(nullptr);
        int rc = report_curl(a[1].c_str(), id, a.size() == 3 ? a[2].c_str() : nullptr);
        long long ts1 = time(nullptr);
        record("{\"driver\":\"report\",\"rc\":" + std::to_string(rc) + ",\"ts0\":" + std::to_string(ts0) +
               ",\"ts1\":" + std::to_string(ts1) + "}");
        return 0;
    }
    if (a[0] == "error" && a.size() == 5) {
        output_error(static_cast<int32_t>(strtoll(a[1].c_str(), nullptr, 0)), text_arg(a[2].c_str()),
                     text_arg(a[3].c_str()), text_arg(a[4].c_str()));
        record("{\"driver\":\"error\"}");
        return 0;
    }
    if (a[0] == "speed" && a.size() >= 3) {
        // The branch id text is the thread's for the rest of the process.
        char* branch = strdup(a[1].c_str());
        auto start = std::chrono::steady_clock::now();
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        if (pthread_create(&t, &attr, report_speed_thread, branch) != 0) return 3;
        pthread_attr_destroy(&attr);
        for (size_t i = 3; i < a.size(); ++i) {
            long at_ms = atol(a[i].c_str());
            const char* colon = strchr(a[i].c_str(), ':');
            if (!colon) return usage();
            std::this_thread::sleep_until(start + std::chrono::milliseconds(at_ms));
            g_report_bytes.fetch_add(strtoull(colon + 1, nullptr, 10));
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(atol(a[2].c_str())));
        record("{\"driver\":\"speed\"}");
        return 7;
    }
    if (a[0] == "race" && a.size() == 3) {
        g_race_url = a[1];
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        if (pthread_create(&t, &attr, race_loop, nullptr) != 0) return 3;
        pthread_attr_destroy(&attr);
        std::this_thread::sleep_for(std::chrono::milliseconds(atol(a[2].c_str())));
        return 7;
    }
    return usage();
}
