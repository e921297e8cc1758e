#include "service/speed_reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "runtime/state.h"
#include "service/http.h"

namespace {

// Downloads feed the counter through the progress callback while the
// reporter takes and clears it; no byte may be lost or counted twice.
TEST(SpeedCounter, ConcurrentAddsAndExchangesBalance) {
    int devnull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    int saved = g_output_pipe;
    g_output_pipe = devnull;
    g_report_bytes = 0;

    constexpr int kThreads = 4;
    constexpr int kCalls = 200000;
    std::atomic<bool> done{false};
    std::vector<uint64_t> received(kThreads, 0);
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
        adders.emplace_back([t, &received] {
            download_ctx_t ctx{};
            snprintf(ctx.package_name, sizeof ctx.package_name, "pkg%d", t);
            ctx.last_percent = -1;
            std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
            double now = 0;
            for (int i = 0; i < kCalls; ++i) {
                now += static_cast<double>(rng() % 4096);
                curl_progress(&ctx, 0, now, 0, 0);
            }
            received[static_cast<size_t>(t)] = static_cast<uint64_t>(now);
        });
    }
    uint64_t taken = 0;
    std::thread reporter([&] {
        while (!done) taken += g_report_bytes.exchange(0);
    });
    for (auto& a : adders) a.join();
    done = true;
    reporter.join();
    taken += g_report_bytes.exchange(0);

    uint64_t added = 0;
    for (uint64_t r : received) added += r;
    EXPECT_EQ(taken, added);
    g_output_pipe = saved;
    close(devnull);
}

}  // namespace
