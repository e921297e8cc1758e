// Device side of the planner's install-mode tests.
//
//   planner_driver CONFIG list|install REBOOT
//
// Plans the update-config JSON file CONFIG against the device's dpkg status,
// with the message pipe on /var/log/planner-records and REBOOT (0 or 1) as
// the flag's value before the call. Writes to /var/log/planner-result:
// "ret=", "reboot=", "need=" lines, one "updated=" line per settled name,
// then "listed=" and the compact list-mode array (empty when none).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "packages/dpkg_status.h"
#include "packages/planner.h"
#include "ppjson/ppjson.h"
#include "runtime/state.h"
#include "service/http.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    signal(SIGPIPE, SIG_IGN);
    if (http_global_init() != 0) return 3;
    PPJson::Document doc;
    PPJson::Value root;
    if (!doc.parse(argv[1], root)) return 4;
    int records = open("/var/log/planner-records", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (records < 0) return 5;
    g_output_pipe = records;
    parse_deb_list();
    bool reboot = strcmp(argv[3], "1") == 0;
    PPJson::MutDocument d;
    PPJson::MutValue out(d);
    int64_t ret = do_update_packages(root, strcmp(argv[2], "list") == 0, d, out, reboot);
    fflush(stdout);
    std::string result = "ret=" + std::to_string(ret) + "\nreboot=" + (reboot ? "1" : "0") +
                         "\nneed=" + std::to_string(g_install_need_space) + "\n";
    for (const auto& kv : g_deb_updated_list) result += "updated=" + kv.first + "\n";
    result += "listed=";
    unsigned long len = 0;
    if (char* text = d.write(out, &len)) {
        result.append(text, len);
        free(text);
    }
    FILE* f = fopen("/var/log/planner-result", "we");
    if (!f) return 6;
    fputs(result.c_str(), f);
    return fclose(f) == 0 ? 0 : 7;
}
