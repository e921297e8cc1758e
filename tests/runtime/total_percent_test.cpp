// Both forms of the overall percentage, over sizes the update-config's size
// texts allow and counters far apart.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include "runtime/state.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kT = int64_t{1} << 40;  // the size unit "T"

// Sets the two global sizes for one case and zeroes them when the case's scope ends, so no case
// sees the sizes of the one before.
struct Sizes {
    Sizes(int64_t install, int64_t completed) {
        g_install_size = install;
        g_completed_size = completed;
    }
    ~Sizes() {
        g_install_size = 0;
        g_completed_size = 0;
    }
};

TEST(TotalPercent, BothFormsAgreeAndStayInRange) {
    struct Case {
        const char* what;
        int64_t install, completed, in_progress;
        int want;
    };
    const Case cases[] = {
        {.what = "no install size", .install = 0, .completed = 500, .in_progress = 250, .want = 0},
        {.what = "negative install size", .install = -5, .completed = 500, .in_progress = 250, .want = 0},
        {.what = "ordinary", .install = 1000, .completed = 500, .in_progress = 250, .want = 37},
        {.what = "truncated", .install = 3, .completed = 1, .in_progress = 0, .want = 16},
        {.what = "past 100 when sizes are understated",
         .install = 100,
         .completed = 0,
         .in_progress = 1000,
         .want = 500},
        {.what = "everything done", .install = 1000, .completed = 2000, .in_progress = 0, .want = 100},
        {.what = "\"100000T\" packages: the product passes 2^63",
         .install = 100000 * kT,
         .completed = 100000 * kT,
         .in_progress = 0,
         .want = 50},
        {.what = "\"100000T\" done of a 1-byte plan",
         .install = 1,
         .completed = 100000 * kT,
         .in_progress = 0,
         .want = INT_MAX},
        {.what = "counters far apart", .install = 1, .completed = kMax, .in_progress = kMax, .want = INT_MAX},
        {.what = "largest sizes", .install = kMax, .completed = kMax, .in_progress = kMax, .want = 100},
        {.what = "just past the int range",
         .install = 50,
         .completed = int64_t{1} << 31,
         .in_progress = 0,
         .want = INT_MAX},
        {.what = "just within the int range",
         .install = 50,
         .completed = (int64_t{1} << 31) - 1,
         .in_progress = 0,
         .want = INT_MAX},
        {.what = "negative counters",
         .install = 1000,
         .completed = -(int64_t{1} << 62),
         .in_progress = 0,
         .want = 0},
        {.what = "smallest counters", .install = 1000, .completed = kMin, .in_progress = kMin, .want = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sizes s(c.install, c.completed);
        EXPECT_EQ(total_percent(c.in_progress), c.want);
        EXPECT_EQ(total_percent_download(static_cast<double>(c.in_progress)), c.want);
    }
}

TEST(TotalPercent, DownloadFormTakesAnyDouble) {
    struct Case {
        const char* what;
        double dlnow;
        int want;
    };
    // With install 1000 and completed 0, a count of 500 gives 500 * 100 / 2000 = 25. The other
    // counts give values no int can hold, and converting those directly is undefined behaviour in
    // C++, so they must be bounded first; NaN also fails every ordered comparison.
    const Case cases[] = {
        {"huge count", 1e300, INT_MAX},
        {"infinite", HUGE_VAL, INT_MAX},
        {"negative", -1e300, 0},
        {"not a number", std::nan(""), 0},
        {"exact", 500, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sizes s(1000, 0);
        EXPECT_EQ(total_percent_download(c.dlnow), c.want);
    }
}

}  // namespace
