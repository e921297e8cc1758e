// Test driver of the child runner, the installer and the script runner, run
// inside a sandbox device. It sets the process up as the program does
// (system log, library set-up, error reporter, device identity, SIGPIPE
// ignored) and runs a script of steps separated by ";" arguments. The
// functions' own records and the driver's outcome records go to the message
// pipe (-p, standard output by default).
//
//   install_driver [-p fd] [-r reqid] [-i install_size] [-c completed] [-s]
//                  STEP [; STEP]...
//
//   -s   SIGCHLD ignored: the kernel reaps children, so every wait ends
//        with ECHILD
//
//   exec FLAGS FILE ARG...      forkexecvp(FILE, ARG..., FLAGS)
//   dpkg SIZE FILE ARG...       forkexecvp_dpkg(FILE, ARG..., SIZE)
//   update URL NAME SIGN SIZE DLKEY CUR VER
//                               do_update; "(null)" stands for a null dlkey
//   script URL SIGN DLKEY NAME  do_script
//
// Each step ends with {"driver":STEP,"rc":R,"completed":C,"ms":T}: its
// result, g_completed_size afterwards and the monotonic milliseconds the
// call took.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/device_query.h"
#include "install/child.h"
#include "install/installer.h"
#include "install/script.h"
#include "runtime/messages.h"
#include "runtime/state.h"
#include "sandbox/driver_main.h"
#include "service/http.h"
#include "service/report.h"
#include "settings.h"

namespace {

using driver::Args;

const char* text_arg(const std::string& s) { return s == "(null)" ? nullptr : s.c_str(); }

void record(const std::string& json) { output_json(json.data(), static_cast<long>(json.size())); }

std::vector<char*> argv_of(Args& a, size_t from) {
    std::vector<char*> v;
    for (size_t i = from; i < a.size(); ++i) v.push_back(a[i].data());
    v.push_back(nullptr);
    return v;
}

// Runs one step; -1 to go on, else the exit status.
int step(Args& a) {
    const std::string c = a[0];
    auto t0 = std::chrono::steady_clock::now();
    long long rc;
    if (c == "exec" && a.size() >= 3) {
        auto argv = argv_of(a, 3);
        rc = forkexecvp(a[2].c_str(), argv.data(), static_cast<unsigned>(strtoul(a[1].c_str(), nullptr, 0)));
    } else if (c == "dpkg" && a.size() >= 3) {
        auto argv = argv_of(a, 3);
        rc = forkexecvp_dpkg(a[2].c_str(), argv.data(), strtoull(a[1].c_str(), nullptr, 10));
    } else if (c == "update" && a.size() == 8) {
        rc = do_update(a[1].c_str(), a[2].c_str(), a[3].c_str(), strtoull(a[4].c_str(), nullptr, 10),
                       text_arg(a[5]), a[6].c_str(), a[7].c_str());
    } else if (c == "script" && a.size() == 5) {
        rc = do_script(a[1].c_str(), a[2].c_str(), text_arg(a[3]), a[4].c_str());
    } else {
        fprintf(stderr, "install_driver: bad step \"%s\" with %zu arguments\n", c.c_str(), a.size() - 1);
        return 2;
    }
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    record("{\"driver\":\"" + c + "\",\"rc\":" + std::to_string(rc) +
           ",\"completed\":" + std::to_string(g_completed_size) + ",\"ms\":" + std::to_string(ms) + "}");
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    openlog(settings::kLogIdent, LOG_PID | LOG_PERROR, LOG_USER);
    signal(SIGPIPE, SIG_IGN);
    http_global_init();
    set_report_identity(internal_get_machine_id, URLEncode);
    set_error_reporter(report_error);

    int opt;
    while ((opt = getopt(argc, argv, "+p:r:i:c:s")) != -1) {
        switch (opt) {
            case 'p': g_output_pipe = atoi(optarg); break;
            case 'r': g_reqid = optarg; break;
            case 'i': g_install_size = atoll(optarg); break;
            case 'c': g_completed_size = atoll(optarg); break;
            case 's': signal(SIGCHLD, SIG_IGN); break;
            default: return 2;
        }
    }
    return driver::run_steps(argc, argv, optind, step);
}
