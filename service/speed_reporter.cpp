/*
 * Turns the shared count of downloaded bytes into an average rate, once a period, and sends it as
 * a signed GET.
 */
#include "service/speed_reporter.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "runtime/state.h"
#include "service/report.h"
#include "settings.h"

void* report_speed_thread(void* arg) {
    const char* branch_id = static_cast<const char*>(arg);
    char id[41];
    bool have_id = report_machine_id(id);
    for (;;) {
        // Reads and zeroes the counter in one step, so bytes added meanwhile fall into this cycle
        // or the next and none are lost.
        uint64_t bytes = g_report_bytes.exchange(0);
        uint64_t rate = bytes / settings::kSpeedReportPeriodSeconds;
        if (have_id) {
            std::string url = std::string(settings::kProdUrl) + "report?mi=" + report_url_encode(id) +
                              "&branchId=" + report_url_encode(branch_id) + "&rate=" + std::to_string(rate);
            report_curl(url.c_str(), id, nullptr);
        }
        sleep(settings::kSpeedReportPeriodSeconds);
    }
    return nullptr;
}
