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

#include "runtime/state.h"
#include "sandbox/world.h"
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

using kit::Result;

const std::string kMachineId = kit::machine_id(kit::kDeviceIdText);

class ReporterDeviceTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { env_.stop(); }
    void SetUp() override {
        ASSERT_TRUE(env_.ensure(kit::Recipe().driver(HTTP_DRIVER)));
        env_.svc->set_faults("{}");
        env_.svc->clear_log();
    }
    static kit::World env_;
};
kit::World ReporterDeviceTest::env_;

// The driver's steps wait for the reports the service has logged (the log
// line is written before the answer, so the reporter has already taken the
// counter), never for a guessed time: bytes added after report k reach
// report k + 1 however slow the machine is, with a whole period of margin.
std::vector<std::string> await_report(const std::string& branch, int k) {
    return {"await", sandbox::Service::kLog, "&branchId=" + branch + "&", std::to_string(k), ";"};
}

std::vector<std::string> steps(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reports of one run, told apart by its branch id.
std::vector<sandbox::LogLine> reports_of(const std::vector<sandbox::LogLine>& log,
                                         const std::string& branch) {
    std::vector<sandbox::LogLine> out;
    for (const auto& l : kit::requests_to(log, "/report"))
        if (l.query.find("&branchId=" + branch + "&") != std::string::npos) out.push_back(l);
    return out;
}

TEST_F(ReporterDeviceTest, ReportsAtOnceThenEveryFiveSecondsWithTheRoundedDownRate) {
    const long long period = settings::kSpeedReportPeriodSeconds;
    Result r = env_.driver(steps({{"stamp", "/tmp/started", ";", "speed", "42", ";"},
                                  await_report("42", 1),
                                  {"add", "37", ";"},
                                  await_report("42", 2),
                                  {"add", "12", ";"},
                                  await_report("42", 3),
                                  {"exit", "7"}}));
    EXPECT_EQ(r.status, 7) << r.err;
    long long started = std::stoll(env_.dev->read("/tmp/started"));
    auto reports = reports_of(env_.svc->log(), "42");
    ASSERT_GE(reports.size(), 3u);
    // At once: well before a period has passed (times are whole seconds).
    EXPECT_LE(reports[0].time - started, period - 2);
    const long long rates[] = {0, 37 / 5, 12 / 5};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& l = reports[i];
        EXPECT_EQ(l.method, "GET");
        EXPECT_EQ(l.body, "");
        EXPECT_EQ(l.query, "mi=" + kMachineId + "&branchId=42&rate=" + std::to_string(rates[i]));
        EXPECT_EQ(l.verdict, "ok");
        if (i > 0) {
            // A full period of sleep lies between two reports; the request
            // itself adds to it, more so on a loaded machine, but never as
            // much as a second period.
            long long gap = l.time - reports[i - 1].time;
            EXPECT_GE(gap, period - 1);
            EXPECT_LE(gap, period + 4);
        }
    }
}

TEST_F(ReporterDeviceTest, LostReportIsNotCarriedOver) {
    // The first report fails at the service; the bytes it carried are gone,
    // and the next report counts only what came after.
    env_.svc->set_faults(R"({"/report":{"reset":0,"count":1}})");
    Result r = env_.driver(steps({{"add", "500", ";", "speed", "7", ";"},
                                  await_report("7", 1),
                                  {"add", "10", ";"},
                                  await_report("7", 2),
                                  {"exit", "7"}}));
    EXPECT_EQ(r.status, 7) << r.err;
    auto reports = reports_of(env_.svc->log(), "7");
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0].fault, "reset");
    EXPECT_EQ(reports[0].query, "mi=" + kMachineId + "&branchId=7&rate=100");
    EXPECT_EQ(reports[1].fault, "");
    EXPECT_EQ(reports[1].query, "mi=" + kMachineId + "&branchId=7&rate=2");
}

TEST_F(ReporterDeviceTest, ExitWhileTheReporterIsInsideARequest) {
    // A stalled report holds only the reporter: the program still ends at
    // once, with its own status, long before the service would answer.
    env_.svc->set_faults(R"({"/report":{"delay":60}})");
    auto t0 = std::chrono::steady_clock::now();
    Result r = env_.driver(steps({{"speed", "1", ";"}, await_report("1", 1), {"exit", "7"}}));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_LT(took, 30.0);

    // Requests in full flight (TLS handshakes, reads) at exit, many times
    // over: library clean-up at exit must not pull state from under them.
    env_.svc->set_faults("{}");
    std::string url = std::string(settings::kProdUrl) + "error?mi=" + kMachineId;
    std::string q = kit::shell_quote(HTTP_DRIVER);
    Result loop = env_.dev->run("bad=0; for i in $(seq 1 40); do " + q + " race " + kit::shell_quote(url) +
                                " ';' sleep $(( (i * 37) % 60 + 5 )) ';' exit 7 >/dev/null 2>&1; s=$?; "
                                "[ $s = 7 ] || { bad=$((bad+1)); echo \"status $s\"; }; done; echo bad=$bad");
    EXPECT_NE(loop.out.find("bad=0"), std::string::npos) << loop.out;
}
}  // namespace
