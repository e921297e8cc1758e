/*
 * Defines the run's shared globals with their starting values and works out the overall percentage
 * from the byte counters.
 */
#include "runtime/state.h"

#include <climits>

int32_t g_op = 0;
const char* g_reqid = "";
int32_t g_output_pipe = 1;
bool g_no_verify = false;
int32_t g_lockfile_fd = -1;

std::map<std::string, std::string> g_deb_list;
std::map<std::string, int> g_deb_updated_list;

int64_t g_install_size = 0;
int64_t g_completed_size = 0;
uint64_t g_install_need_space = 0;
std::atomic<uint64_t> g_report_bytes{0};

int total_percent(int64_t in_progress) {
    // The base counts twice: with g_install_size 1000, g_completed_size 500 and 100 in progress,
    // 600 * 100 / 2000 gives 30.
    if (g_install_size <= 0) return 0;
    // Wide enough for counts that have saturated at their largest value.
    __int128 p = (static_cast<__int128>(g_completed_size) + in_progress) * 100 /
                 (static_cast<__int128>(g_install_size) * 2);
    if (p > INT_MAX) return INT_MAX;
    if (p < INT_MIN) return INT_MIN;
    return static_cast<int>(p);
}
