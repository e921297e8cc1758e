// Device side of the planner benchmark: planner_fetch URL PATH ROUNDS runs
// curl_download of URL into PATH ROUNDS times, as a package download (its
// progress messages formed and sent to /dev/null), and prints the seconds
// each call took, one line each. Exit status 0 when every download completed.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "runtime/state.h"
#include "service/http.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    signal(SIGPIPE, SIG_IGN);
    if (http_global_init() != 0) return 3;
    g_output_pipe = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (g_output_pipe < 0) return 4;
    int rounds = atoi(argv[3]);
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (curl_download(argv[1], argv[2], "bench-package") != 0) return 1;
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        printf("%.9f\n", d.count());
    }
    return 0;
}
