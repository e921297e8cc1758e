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
    // The expected values follow (completed + in_progress) * 100 / (2 * install), truncated and
    // held between 0 and INT_MAX. "ordinary" is 750 * 100 / 2000 = 37.5, so 37; "truncated" is 100
    // / 6, so 16. An install size of zero or less gives 0.
    const Case cases[] = {
        {"no install size", 0, 500, 250, 0},
        {"negative install size", -5, 500, 250, 0},
        {"ordinary", 1000, 500, 250, 37},
        {"truncated", 3, 1, 0, 16},
        {"past 100 when sizes are understated", 100, 0, 1000, 500},
        {"everything done", 1000, 2000, 0, 100},
        {"\"100000T\" packages: the product passes 2^63", 100000 * kT, 100000 * kT, 0, 50},
        {"\"100000T\" done of a 1-byte plan", 1, 100000 * kT, 0, INT_MAX},
        {"counters far apart", 1, kMax, kMax, INT_MAX},
        {"largest sizes", kMax, kMax, kMax, 100},
        {"just past the int range", 50, int64_t{1} << 31, 0, INT_MAX},
        {"just within the int range", 50, (int64_t{1} << 31) - 1, 0, INT_MAX},
        {"negative counters", 1000, -(int64_t{1} << 62), 0, 0},
        {"smallest counters", 1000, kMin, kMin, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sizes s(c.install, c.completed);
        EXPECT_EQ(total_percent(c.in_progress), c.want);
        // The cast rounds kMax up to 2^63, as a double has 53 bits of precision; the percentage
        // must come out the same regardless.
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
