// Test driver for the update-service client, run inside a sandbox device.
// It sets the process up the way the program does (library set-up, error
// reporter, device identity) and runs a script of steps separated by ";"
// arguments. The client's own records and the driver's outcome records go to
// the message pipe (-p, standard output by default).
//
//   http_driver [-p fd] [-r reqid] [-o op] [-i install_size] [-c completed]
//               [-l low_speed_seconds] [-t report_timeout] STEP [; STEP]...
//
//   download URL PATH NAME   curl_download; {"driver":"download","rc":R,"bytes":N}
//                            (N: the speed counter afterwards)
//   report URL [BODY]        report_curl with the machine id;
//                            {"driver":"report","rc":R,"ts0":T0,"ts1":T1}
//   error CODE PKG CUR TGT   output_error; "(null)" stands for a null text;
//                            {"driver":"error","ts0":T0,"ts1":T1}
//   speed BRANCH             starts report_speed_thread, detached
//   add BYTES                adds to the speed counter
//   race URL                 starts a detached thread sending report_curl
//                            to URL in a loop
//   sleep MS
//   stamp FILE               writes the time (seconds since the epoch) to FILE
//   await FILE TEXT N        waits until FILE holds TEXT at least N times
//                            (e.g. the service's request log); exit status 4
//                            when that has not happened within 120 s
//   exit STATUS              returns STATUS from main (default 0 at the end)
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

using Args = std::vector<std::string>;

const char* text_arg(const std::string& s) { return s == "(null)" ? nullptr : s.c_str(); }

void record(const std::string& json) { output_json(json.data(), static_cast<long>(json.size())); }

std::string now_text() { return std::to_string(static_cast<long long>(time(nullptr))); }

bool start_detached(void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    bool ok = pthread_create(&t, &attr, fn, arg) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

void* race_loop(void* arg) {
    const char* url = static_cast<const char*>(arg);
    char id[41];
    internal_get_machine_id(id);
    for (;;) report_curl(url, id, "{}");
    return nullptr;
}

size_t occurrences(const std::string& path, const std::string& text) {
    std::string data;
    if (FILE* f = fopen(path.c_str(), "rbe")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        fclose(f);
    }
    size_t count = 0;
    for (size_t at = data.find(text); at != std::string::npos; at = data.find(text, at + text.size()))
        ++count;
    return count;
}

// Waiting for what the service saw, not for a guessed time, keeps the steps
// in step with the reporter however slow the machine is.
bool await_text(const std::string& path, const std::string& text, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (occurrences(path, text) < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs one step; -1 to go on, else the exit status.
int step(const Args& a) {
    const std::string& c = a[0];
    if (c == "download" && a.size() == 4) {
        int rc = curl_download(a[1].c_str(), a[2].c_str(), a[3].c_str());
        record("{\"driver\":\"download\",\"rc\":" + std::to_string(rc) +
               ",\"bytes\":" + std::to_string(g_report_bytes.load()) + "}");
    } else if (c == "report" && (a.size() == 2 || a.size() == 3)) {
        char id[41];
        internal_get_machine_id(id);
        std::string ts0 = now_text();
        int rc = report_curl(a[1].c_str(), id, a.size() == 3 ? a[2].c_str() : nullptr);
        record("{\"driver\":\"report\",\"rc\":" + std::to_string(rc) + ",\"ts0\":" + ts0 +
               ",\"ts1\":" + now_text() + "}");
    } else if (c == "error" && a.size() == 5) {
        std::string ts0 = now_text();
        output_error(static_cast<int32_t>(strtoll(a[1].c_str(), nullptr, 0)), text_arg(a[2]), text_arg(a[3]),
                     text_arg(a[4]));
        record("{\"driver\":\"error\",\"ts0\":" + ts0 + ",\"ts1\":" + now_text() + "}");
    } else if (c == "speed" && a.size() == 2) {
        // The branch id text is the thread's for the rest of the process.
        if (!start_detached(report_speed_thread, strdup(a[1].c_str()))) return 3;
    } else if (c == "add" && a.size() == 2) {
        g_report_bytes.fetch_add(strtoull(a[1].c_str(), nullptr, 10));
    } else if (c == "race" && a.size() == 2) {
        if (!start_detached(race_loop, strdup(a[1].c_str()))) return 3;
    } else if (c == "sleep" && a.size() == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(atol(a[1].c_str())));
    } else if (c == "stamp" && a.size() == 2) {
        FILE* f = fopen(a[1].c_str(), "we");
        if (!f) return 3;
        fprintf(f, "%s\n", now_text().c_str());
        fclose(f);
    } else if (c == "await" && a.size() == 4) {
        if (!await_text(a[1], a[2], strtoul(a[3].c_str(), nullptr, 10))) {
            fprintf(stderr, "http_driver: %s never held \"%s\" %s times\n", a[1].c_str(), a[2].c_str(),
                    a[3].c_str());
            return 4;
        }
    } else if (c == "exit" && a.size() == 2) {
        return atoi(a[1].c_str());
    } else {
        fprintf(stderr, "http_driver: bad step \"%s\" with %zu arguments\n", c.c_str(), a.size() - 1);
        return 2;
    }
    return -1;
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
            default: return 2;
        }
    }
    Args cur;
    for (int i = optind; i <= argc; ++i) {
        if (i < argc && strcmp(argv[i], ";") != 0) {
            cur.push_back(argv[i]);
            continue;
        }
        if (cur.empty()) continue;
        int rc = step(cur);
        if (rc >= 0) return rc;
        cur.clear();
    }
    return 0;
}
