#include "service/speed_reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "client_testkit.h"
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

// ---- The reporter thread against the reference service in a device ----

using clientkit::Result;

const std::string kMachineId = clientkit::machine_id(clientkit::kDeviceIdText);

class ReporterDeviceTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { env_.stop(); }
    void SetUp() override {
        ASSERT_TRUE(env_.ensure({}));
        env_.svc->set_faults("{}");
        env_.svc->clear_log();
    }
    static clientkit::Env env_;
};
clientkit::Env ReporterDeviceTest::env_;

TEST_F(ReporterDeviceTest, ReportsAtOnceThenEveryFiveSecondsWithTheRoundedDownRate) {
    // Reports go out at about 0, 5 and 10 s; bytes are added between them.
    long long started = static_cast<long long>(time(nullptr));
    Result r = env_.driver({"speed", "42", ";",   "sleep", "2500", ";",     "add",  "37", ";",    "sleep",
                            "5000",  ";",  "add", "12",    ";",    "sleep", "3700", ";",  "exit", "7"});
    EXPECT_EQ(r.status, 7) << r.err;
    auto reports = clientkit::requests_to(env_.svc->log(), "/report");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_LE(reports[0].time - started, 1);
    const long long rates[] = {0, 37 / 5, 12 / 5};
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& l = reports[i];
        EXPECT_EQ(l.method, "GET");
        EXPECT_EQ(l.body, "");
        EXPECT_EQ(l.query, "mi=" + kMachineId + "&branchId=42&rate=" + std::to_string(rates[i]));
        EXPECT_EQ(l.verdict, "ok");
        if (i > 0) {
            long long gap = l.time - reports[i - 1].time;
            EXPECT_GE(gap, settings::kSpeedReportPeriodSeconds - 1);
            EXPECT_LE(gap, settings::kSpeedReportPeriodSeconds + 1);
        }
    }
}

TEST_F(ReporterDeviceTest, LostReportIsNotCarriedOver) {
    // The first report fails at the service; the bytes it carried are gone,
    // and the next report counts only what came after.
    env_.svc->set_faults(R"({"/report":{"reset":0,"count":1}})");
    Result r = env_.driver({"add", "500", ";", "speed", "7", ";", "sleep", "2500", ";", "add", "10", ";",
                            "sleep", "3000", ";", "exit", "7"});
    EXPECT_EQ(r.status, 7) << r.err;
    auto reports = clientkit::requests_to(env_.svc->log(), "/report");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].query, "mi=" + kMachineId + "&branchId=7&rate=100");
    EXPECT_EQ(reports[1].query, "mi=" + kMachineId + "&branchId=7&rate=2");
}

TEST_F(ReporterDeviceTest, ExitWhileTheReporterIsInsideARequest) {
    // A stalled report holds only the reporter: the program still ends at
    // once, with its own status.
    env_.svc->set_faults(R"({"/report":{"delay":30}})");
    auto t0 = std::chrono::steady_clock::now();
    Result r = env_.driver({"speed", "1", ";", "sleep", "500", ";", "exit", "7"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_LT(took, 3.0);

    // Requests in full flight (TLS handshakes, reads) at exit, many times
    // over: library clean-up at exit must not pull state from under them.
    env_.svc->set_faults("{}");
    std::string url = std::string(settings::kProdUrl) + "error?mi=" + kMachineId;
    std::string q = clientkit::shell_quote(HTTP_DRIVER);
    Result loop =
        env_.dev->run("bad=0; for i in $(seq 1 40); do " + q + " race " + clientkit::shell_quote(url) +
                      " ';' sleep $(( (i * 37) % 60 + 5 )) ';' exit 7 >/dev/null 2>&1; s=$?; "
                      "[ $s = 7 ] || { bad=$((bad+1)); echo \"status $s\"; }; done; echo bad=$bad");
    EXPECT_NE(loop.out.find("bad=0"), std::string::npos) << loop.out;
}
}  // namespace
