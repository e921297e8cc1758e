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

// The overall percentage has two forms, kept side by side so that they stay
// alike. The installer and the dpkg progress poll count whole bytes and use
// the integer form; the download progress callback gets its byte count from
// libcurl as a double and uses the double form, whose product and division
// are rounded, so for sizes beyond 2^53 bytes the two may differ by one.
// Neither may overflow or wrap: the sizes come from the update-config and
// may be anything its size texts allow ("100000T" times 100 already passes
// 2^63). Values past 100 are sent as they are (sizes given too small), but
// never a negative or a wrapped one: the result stays within 0 and INT_MAX.
namespace {

int clamp_percent(__int128 v) {
    if (v < 0) return 0;
    if (v > INT_MAX) return INT_MAX;
    return static_cast<int>(v);
}

}  // namespace

int total_percent(int64_t in_progress) {
    if (g_install_size <= 0) return 0;
    // 128 bits hold (2 * 2^63) * 100 and 2 * 2^63 exactly.
    __int128 done = static_cast<__int128>(g_completed_size) + in_progress;
    return clamp_percent(done * 100 / (static_cast<__int128>(g_install_size) * 2));
}

int total_percent_download(double dlnow) {
    if (g_install_size <= 0) return 0;
    double t =
        (static_cast<double>(g_completed_size) + dlnow) * 100.0 / (2.0 * static_cast<double>(g_install_size));
    // Compared before the cast: casting a double outside the int range (or
    // not a number) is undefined.
    if (!(t > 0)) return 0;
    if (t >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(t);
}
