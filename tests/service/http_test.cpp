#include "service/http.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/state.h"
#include "sandbox/records.h"

namespace {

// The progress callback on its own: message pairs and byte counting for
// given sequences of library calls, read back from a temporary pipe file.
class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        g_output_pipe = saved_pipe_;
        g_reqid = "";
        g_install_size = 0;
        g_completed_size = 0;
        if (out_) fclose(out_);
    }

    // A fresh context and an empty pipe file.
    void reset() {
        if (out_) fclose(out_);
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        if (!saved_) saved_pipe_ = g_output_pipe;
        saved_ = true;
        g_output_pipe = fileno(out_);
        g_report_bytes = 0;
        g_install_size = 0;
        g_completed_size = 0;
        g_reqid = "r1";
        memset(&ctx_, 0, sizeof ctx_);
        snprintf(ctx_.package_name, sizeof ctx_.package_name, "%s", "vark");
        ctx_.last_percent = -1;
    }

    void call(double total, double now) { EXPECT_EQ(curl_progress(&ctx_, total, now, 0, 0), 0); }
    // Pretends the last message went out more than two seconds ago.
    void age() { ctx_.last_time_ms -= 2500; }

    std::vector<std::string> records() {
        std::string s;
        lseek(fileno(out_), 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(fileno(out_), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        auto d = records::decode(s);
        EXPECT_TRUE(d.ok) << d.error;
        return d.texts;
    }
    // The "percent" values of the download messages, checking that each is
    // followed by its total-progress message.
    std::vector<int> percents() {
        std::vector<int> p;
        auto r = records();
        EXPECT_EQ(r.size() % 2, 0u);
        for (size_t i = 0; i + 1 < r.size(); i += 2) {
            int v = -1;
            EXPECT_EQ(
                sscanf(r[i].c_str(), "{\"step\":\"download\",\"packageName\":\"vark\",\"percent\":%d,", &v),
                1)
                << r[i];
            EXPECT_EQ(r[i + 1].rfind("{\"totalPercent\":", 0), 0u) << r[i + 1];
            p.push_back(v);
        }
        return p;
    }

    FILE* out_ = nullptr;
    int saved_pipe_ = 1;
    bool saved_ = false;
    download_ctx_t ctx_;
};

TEST_F(ProgressTest, EmptyNameIsSilentAndUncounted) {
    ctx_.package_name[0] = '\0';
    call(0, 0);
    call(1000, 500);
    call(1000, 1000);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(g_report_bytes.load(), 0u);
}

TEST_F(ProgressTest, PairSequences) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> calls;  // dltotal, dlnow; {-1,-1} ages the last message
        std::vector<int> want;
    };
    const std::vector<Case> cases = {
        {"no length: one pair at 0", {{0, 0}, {0, 100}, {0, 5000}, {0, 9000}}, {0}},
        {"quick download: first call and 100", {{0, 0}, {1000, 10}, {1000, 500}, {1000, 1000}}, {0, 100}},
        {"same percent writes nothing, also at 100",
         {{1000, 0}, {1000, 1}, {1000, 1000}, {1000, 1000}},
         {0, 100}},
        {"held-back change is sent by the next call that passes",
         {{1000, 0}, {1000, 300}, {-1, -1}, {1000, 300}, {1000, 310}},
         {0, 30}},
        {"no second message within two seconds", {{1000, 0}, {-1, -1}, {1000, 500}, {1000, 600}}, {0, 50}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        for (auto [total, now] : c.calls) {
            if (total < 0)
                age();
            else
                call(total, now);
        }
        EXPECT_EQ(percents(), c.want);
    }
}

TEST_F(ProgressTest, CountsEveryByteOnce) {
    call(0, 0);
    call(0, 700);
    call(10000, 700);
    call(10000, 10000);
    EXPECT_EQ(g_report_bytes.load(), 10000u);
}

TEST_F(ProgressTest, ExactTextsAndTotalPercent) {
    snprintf(ctx_.package_name, sizeof ctx_.package_name, "%s", "a\"b\tc/d");
    g_install_size = 1000;
    g_completed_size = 500;
    call(1000, 250);
    auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0],
              "{\"step\":\"download\",\"packageName\":\"a\\\"b\\tc/d\",\"percent\":25,\"reqid\":\"r1\"}");
    // (500 + 250) * 100 / (2 * 1000)
    EXPECT_EQ(r[1], "{\"totalPercent\":37,\"reqid\":\"r1\"}");
}

TEST_F(ProgressTest, TotalPercentTable) {
    struct Case {
        int64_t install, completed;
        double now;
        int want;
    };
    // Install size 0 or below gives 0; nothing clamps values above 100.
    const Case cases[] = {{0, 0, 1000, 0}, {-5, 100, 1000, 0}, {100, 0, 1000, 500}, {3, 1, 0, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install);
        reset();
        g_install_size = c.install;
        g_completed_size = c.completed;
        call(0, c.now);
        auto r = records();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1], "{\"totalPercent\":" + std::to_string(c.want) + ",\"reqid\":\"r1\"}");
    }
}

TEST(WriteCallback, ShortWriteIsPassedOn) {
    download_ctx_t ctx{};
    ctx.fp = fopen("/dev/full", "wb");
    ASSERT_NE(ctx.fp, nullptr);
    setvbuf(ctx.fp, nullptr, _IONBF, 0);
    char buf[100] = {};
    EXPECT_LT(curl_writedata(buf, 1, sizeof buf, &ctx), sizeof buf);
    fclose(ctx.fp);
}

}  // namespace
