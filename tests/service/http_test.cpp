/*
 * Tests the HTTP transfer code at two levels. The first part calls the progress and write
 * callbacks directly with a hand-filled context; a temporary file stands in for the output pipe,
 * so message texts and timing rules need neither network nor waiting. The second part runs a
 * driver inside a sandboxed device against a reference service, turns the driver's output into
 * progress pairs and one outcome, and compares these with what lies at the destination. The
 * callbacks work on global counters and the device is shared by its suite, so both fixtures put
 * this state back to a known start before a test.
 */
#include "service/http.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "runtime/state.h"
#include "sandbox/records.h"
#include "sandbox/world.h"
#include "service/dlurl.h"
#include "settings.h"

namespace {

// The progress callback on its own: message pairs and byte counting for
// given sequences of library calls, read back from a temporary pipe file.
class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        // The old pipe goes back before the file is closed, so the global does not name a closed
        // descriptor.
        g_output_pipe = saved_pipe_;
        g_reqid = "";
        g_install_size = 0;
        g_completed_size = 0;
        if (out_) fclose(out_);
    }

    // A fresh context and an empty pipe file.
    void reset() {
        // Table tests call this once per case. A new file for each one keeps messages of earlier
        // cases out of records().
        if (out_) fclose(out_);
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        // Saved on the first call only; a later call would find the descriptor of a temporary file
        // here and lose the original.
        if (!saved_) saved_pipe_ = g_output_pipe;
        saved_ = true;
        g_output_pipe = fileno(out_);
        g_report_bytes = 0;
        g_install_size = 0;
        g_completed_size = 0;
        g_reqid = "r1";
        memset(&ctx_, 0, sizeof ctx_);
        snprintf(ctx_.package_name, sizeof ctx_.package_name, "%s", "vark");
        // No message carries percent -1, so the first call counts as a change even at 0.
        ctx_.last_percent = -1;
    }

    // libcurl aborts a transfer when this callback returns nonzero, so each call also checks that
    // the transfer may go on. The two zeros are the upload figures.
    void call(double total, double now) { EXPECT_EQ(curl_progress(&ctx_, total, now, 0, 0), 0); }
    // Pretends the last message went out more than two seconds ago.
    void age() { ctx_.last_time_ms -= 2500; }

    // Rewinds and reads the descriptor itself, past the FILE buffer. Reading to the end leaves the
    // offset there, so messages written afterwards are appended.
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
        // Works only with the name "vark" that reset() sets, since the name is part of the scanned
        // format.
        std::vector<int> p;
        auto r = records();
        EXPECT_EQ(r.size() % 2, 0u);
        for (size_t i = 0; i + 1 < r.size(); i += 2) {
            // A message that does not match leaves -1 in the list, so the comparison with the
            // expected percents fails too.
            int v = -1;
            EXPECT_EQ(
                sscanf(r[i].c_str(), "{\"step\":\"download\",\"packageName\":\"vark\",\"percent\":%d,", &v),
                1)
                << r[i];
            // rfind with position 0 looks at the start only, which makes this a prefix test.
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

// The values grow as in a normal download up to 100 percent, so only the empty name can be the
// reason for the silence and for the counter staying at 0.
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
    // In the held-back case, 0 is sent at once and 300 of 1000 is too early. After ageing, the
    // same 30 percent goes out, and 31 is again too early: {0, 30}. In the quick case, 1 and 50
    // percent are dropped, while 100 is sent without waiting. Without a length the percent stays
    // 0, so nothing changes after the first pair.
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
            // A negative total is a marker within the call list and does not reach the callback.
            if (total < 0)
                age();
            else
                call(total, now);
        }
        EXPECT_EQ(percents(), c.want);
    }
}

// The second figure is a running total, so only its growth may be added: 0, 700, 0 and 9300 make
// 10000. The bytes count even when no message goes out, and a length that becomes known midway
// must not count the first 700 again.
TEST_F(ProgressTest, CountsEveryByteOnce) {
    call(0, 0);
    call(0, 700);
    call(10000, 700);
    call(10000, 10000);
    EXPECT_EQ(g_report_bytes.load(), 10000u);
}

TEST_F(ProgressTest, ExactTextsAndTotalPercent) {
    // The quote and the tab have to be escaped in the JSON text, while the slash stays as it is.
    snprintf(ctx_.package_name, sizeof ctx_.package_name, "%s", "a\"b\tc/d");
    g_install_size = 1000;
    g_completed_size = 500;
    call(1000, 250);
    auto r = records();
    // Fatal, because the lines below index both messages.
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
    // Counters far apart give the largest value, never a wrapped one.
    const Case cases[] = {
        {0, 0, 1000, 0},
        {-5, 100, 1000, 0},
        {100, 0, 1000, 500},
        {3, 1, 0, 16},
        {1, std::numeric_limits<int64_t>::max(), 1000, std::numeric_limits<int32_t>::max()}};
    // With 3, 1 and 0 the sum is (1 + 0) * 100 / (2 * 3) = 16, the fraction dropped. With 100, 0
    // and 1000 it is 100000 / 200 = 500. In the last row completed + now would already pass the
    // 64-bit range, so the result has to stop at the 32-bit maximum.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install);
        reset();
        g_install_size = c.install;
        g_completed_size = c.completed;
        // A file total of 0 keeps the first message at percent 0. Since reset() came before, the
        // pair is sent in every row and only its second message varies.
        call(0, c.now);
        auto r = records();
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1], "{\"totalPercent\":" + std::to_string(c.want) + ",\"reqid\":\"r1\"}");
    }
}

// libcurl ends a transfer with a write error when the callback returns less than it was given, so
// a full disk is noticed only if the short count is handed back.
TEST(WriteCallback, ShortWriteIsPassedOn) {
    download_ctx_t ctx{};
    ctx.fp = fopen("/dev/full", "wb");
    ASSERT_NE(ctx.fp, nullptr);
    // /dev/full refuses every write, but 100 bytes would fit into the stdio buffer and seem
    // written. Unbuffered, the error shows in this very call. It must be set before the first
    // write to the stream.
    setvbuf(ctx.fp, nullptr, _IONBF, 0);
    char buf[100] = {};
    EXPECT_LT(curl_writedata(buf, 1, sizeof buf, &ctx), sizeof buf);
    fclose(ctx.fp);
}

// ---- Downloads from the reference service inside a device ----

using kit::Json;
using kit::Result;
using kit::Service;

// A production-service URL of a pool file, signed as the CDN expects.
std::string pool_url(const std::string& rel) {
    return to_cdn_url((std::string(settings::kProdUrl) + rel).c_str(), sandbox::kDevCdnKey);
}

// The lengths matter to the tests: kBig goes on well past the 100000 and 300000 used in the
// faults, and kEdge exceeds 64 KiB by just 100 bytes.
const std::string kSmall = kit::noise(100000, 7);
const std::string kDrip = kit::noise(250000, 8);
const std::string kBig = kit::noise(2000000, 9);
const std::string kEdge = kit::noise(65536 + 100, 10);
constexpr const char* kDest = "/var/tmp/vark-update/file.deb";

struct Pair {
    std::string name;
    long long percent, total;
    std::string reqid;
};

// The client's download/totalPercent pairs, checked for their form, and the
// driver's outcome record.
struct Outcome {
    std::vector<Pair> pairs;
    // -999 is neither success (0) nor failure (-1), so a run without an outcome record fails
    // whichever of the two a test expects.
    long long rc = -999, bytes = -999;
};

// Apart from the driver's own record, which may stand anywhere, the output must consist of
// download messages each directly followed by a total. Violations are recorded as test failures,
// and what could be read is still returned.
Outcome outcome_of(const Result& r) {
    Outcome o;
    auto recs = kit::decode_all(r.out);
    for (size_t i = 0; i < recs.size(); ++i) {
        Json j(recs[i]);
        EXPECT_TRUE(j.ok()) << recs[i];
        if (j.str("driver") == "download") {
            o.rc = j.num("rc");
            o.bytes = j.num("bytes");
            continue;
        }
        // Compared as a list, so the order of the fields counts as well as their names.
        EXPECT_EQ(j.keys(), (std::vector<std::string>{"step", "packageName", "percent", "reqid"})) << recs[i];
        EXPECT_EQ(j.str("step"), "download");
        // Checked before the next record is read, which would otherwise lie past the end.
        if (i + 1 >= recs.size()) {
            ADD_FAILURE() << "download message without its total";
            break;
        }
        // Advancing i here consumes the total, so the loop goes on with the next pair.
        Json t(recs[++i]);
        EXPECT_EQ(t.keys(), (std::vector<std::string>{"totalPercent", "reqid"})) << recs[i];
        o.pairs.push_back({j.str("packageName"), j.num("percent"), t.num("totalPercent"), j.str("reqid")});
    }
    return o;
}

std::vector<long long> percents_of(const Outcome& o) {
    std::vector<long long> p;
    for (const auto& x : o.pairs) p.push_back(x.percent);
    return p;
}

// One device and service serve all tests of the suite through the static env_. SetUp() starts them
// when needed and then removes what the previous test left behind.
class DownloadTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { env_.stop(); }
    void SetUp() override {
        // Has to be read before ensure(), after which svc is set. The download directory is then
        // made once per device.
        bool fresh = !env_.svc;
        ASSERT_TRUE(env_.ensure(kit::Recipe()
                                    .files({{"pool/small.bin", kSmall},
                                            {"pool/drip.bin", kDrip},
                                            {"pool/big.bin", kBig},
                                            {"pool/edge.bin", kEdge}})
                                    .driver(HTTP_DRIVER)));
        if (fresh) env_.dev->run(std::string("mkdir -p ") + settings::kDownloadDir);
        env_.svc->set_faults("{}");
        // Some tests count the logged requests, so those of earlier tests must be gone.
        env_.svc->clear_log();
        env_.dev->run(std::string("rm -f ") + kDest);
    }

    static Result download(const std::string& url, const std::string& name,
                           const std::vector<std::string>& opts = {}, const std::string& dest = kDest) {
        // Options come before the command word in the driver's argument list.
        std::vector<std::string> a = opts;
        a.insert(a.end(), {"download", url, dest, name});
        return env_.driver(a);
    }
    // openssl s_server in dir on port, in the background; true once it listens.
    static bool s_server(const std::string& dir, const std::string& args, int port) {
        std::string p = std::to_string(port);
        // The server's process id goes to /run/s_server.<port>, from where the tests kill it. The
        // loop looks for the listening port up to 100 times, 0.05 seconds apart, and its exit code
        // tells whether it appeared. The space after the port in the pattern keeps a longer number
        // with the same beginning from matching.
        Result r = env_.dev->run("cd " + dir + " && { nohup openssl s_server -quiet -accept " + p + " " +
                                 args + " >/dev/null 2>&1 & echo $! > /run/s_server." + p +
                                 "; }; for i in $(seq 1 100); do ss -ltn | grep -q ':" + p +
                                 " ' && exit 0; sleep 0.05; done; exit 1");
        return r.status == 0;
    }
    static bool dest_exists() { return env_.dev->exists(kDest); }
    static std::string dest() { return env_.dev->read(kDest); }

    static kit::World env_;
};
kit::World DownloadTest::env_;

TEST_F(DownloadTest, EmptyNameIsSilentAndUncounted) {
    Result r = download(pool_url("pool/small.bin"), "");
    auto recs = kit::decode_all(r.out);
    // The single record is the driver's outcome, so no progress message was sent. The file must
    // still arrive whole.
    ASSERT_EQ(recs.size(), 1u) << r.out;
    Outcome o = outcome_of(r);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.bytes, 0);
    EXPECT_TRUE(dest() == kSmall);
}

TEST_F(DownloadTest, QuickDownloadSendsFirstAndFinalPairOnly) {
    struct Case {
        const char* install;
        const char* completed;
        long long first_total, last_total;
    };
    // (completed + received) * 100 / (2 * install); 0 without an install size.
    const Case cases[] = {{"0", "0", 0, 0}, {"100000", "50000", 25, 75}, {"10000", "0", 0, 500}};
    // For install 100000 and completed 50000, the first pair has 50000 * 100 / 200000 = 25 and the
    // last (50000 + 100000) * 100 / 200000 = 75. For 10000 and 0, the last is 10000000 / 20000 =
    // 500, as nothing clamps it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install);
        Result r =
            download(pool_url("pool/small.bin"), "vark", {"-r", "req-7", "-i", c.install, "-c", c.completed});
        Outcome o = outcome_of(r);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.bytes, static_cast<long long>(kSmall.size()));
        EXPECT_EQ(percents_of(o), (std::vector<long long>{0, 100}));
        // The check above is not fatal, so the two pairs are indexed only if they exist.
        if (o.pairs.size() == 2) {
            EXPECT_EQ(o.pairs[0].total, c.first_total);
            EXPECT_EQ(o.pairs[1].total, c.last_total);
        }
        for (const auto& p : o.pairs) {
            EXPECT_EQ(p.name, "vark");
            EXPECT_EQ(p.reqid, "req-7");
        }
        EXPECT_TRUE(dest() == kSmall);
    }
}

TEST_F(DownloadTest, LongNameIsCutTo255Characters) {
    std::string name;
    for (int i = 0; i < 300; ++i) name += static_cast<char>('a' + i % 26);
    Outcome o = outcome_of(download(pool_url("pool/small.bin"), name));
    // Without a pair the loop below would pass without checking anything.
    ASSERT_FALSE(o.pairs.empty());
    for (const auto& p : o.pairs) EXPECT_EQ(p.name, name.substr(0, 255));
}

TEST_F(DownloadTest, SlowDownloadReportsAtMostEveryTwoSeconds) {
    // 50000 bytes a second: about four seconds for the file.
    env_.svc->set_faults(R"({"/pool/drip.bin":{"drip":50000}})");
    Outcome o = outcome_of(download(pool_url("pool/drip.bin"), "vark"));
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.bytes, static_cast<long long>(kDrip.size()));
    auto p = percents_of(o);
    // 0 and 100 go out without waiting. In between, changes are sent at least two seconds apart,
    // and a download this short has room for one or two of them.
    ASSERT_GE(p.size(), 3u);
    EXPECT_LE(p.size(), 4u);
    EXPECT_EQ(p.front(), 0);
    EXPECT_EQ(p.back(), 100);
    for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]);
    EXPECT_TRUE(dest() == kDrip);
}

TEST_F(DownloadTest, NoLengthGivesOnePairAtZero) {
    // A server that announces no length: an HTTP/1.0 answer ended by close,
    // over the service's own verified certificate.
    std::string host = Service::hosts().front();
    std::string conf = Service::kConfDir;
    env_.dev->write("/srv/www/nolength.bin", kSmall);
    ASSERT_TRUE(
        s_server("/srv/www", "-cert " + conf + "/server.crt -key " + conf + "/server.key -WWW", 8445));
    // The certificate is checked against the host name, so the URL keeps one of the service's
    // hosts and only the port differs.
    Outcome o = outcome_of(download("https://" + host + ":8445/nolength.bin", "vark", {"-i", "1000"}));
    // Stopped before the checks, because the fatal one below would leave the test with the server
    // still running.
    env_.dev->run("kill $(cat /run/s_server.8445)");
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.bytes, static_cast<long long>(kSmall.size()));
    ASSERT_EQ(percents_of(o), (std::vector<long long>{0}));
    EXPECT_TRUE(dest() == kSmall);
}

TEST_F(DownloadTest, ErrorAndRedirectAnswersAreStoredAsBodies) {
    // A 404 page is a completed transfer; a redirect is not followed.
    Outcome o = outcome_of(download(pool_url("pool/missing.bin"), "vark"));
    // The result speaks of the transfer and not of the HTTP status, so the text of an error page
    // ends up as the file.
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(dest(), "not-found\n");

    // Removes the request for the missing file; the count of one below then proves that the
    // redirect target was not fetched.
    env_.svc->clear_log();
    env_.svc->set_faults(R"({"/pool/small.bin":{"status":302,"location":")" + pool_url("pool/big.bin") +
                         R"("}})");
    o = outcome_of(download(pool_url("pool/small.bin"), "vark"));
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(dest(), "ok\n");
    auto log = env_.svc->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 302);
}

TEST_F(DownloadTest, FailedTransferLeavesNoFileEvenWhereOneWas) {
    struct Case {
        const char* fault;
        const char* name;
    };
    // The second case has an empty name, so that the removal is also checked where no progress is
    // reported.
    const Case cases[] = {
        {R"({"/pool/big.bin":{"reset":300000}})", "vark"},
        {R"({"/pool/big.bin":{"cut":300000}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        env_.dev->write(kDest, "an earlier file");
        env_.svc->set_faults(c.fault);
        Outcome o = outcome_of(download(pool_url("pool/big.bin"), c.name));
        EXPECT_EQ(o.rc, -1);
        EXPECT_FALSE(dest_exists());
        // A pair at 100 would announce a complete file although the transfer broke off.
        for (const auto& p : o.pairs) EXPECT_LT(p.percent, 100);
    }
}

TEST_F(DownloadTest, PlantedDestinationIsRefusedUntouched) {
    // What another user can put at the name in /var/tmp before the download.
    const std::string d = kDest;
    struct Case {
        const char* what;
        std::string plant;
    };
    const Case cases[] = {
        {"link to a file of root's", "ln -s /etc/victim " + d},
        {"link to a missing file", "ln -s /etc/victim-new " + d},
        {"hard link to a file of root's", "ln /etc/victim " + d},
        {"another user's file", "echo theirs > " + d + " && chown nobody " + d},
        {"directory", "mkdir " + d},
        {"named pipe", "mkfifo " + d},  // and the download must not wait for a reader
    };
    // Records type, link count, owner, size, inode and mode of both paths, plus their contents.
    // stat describes a link itself, not its target. md5sum on the destination runs only for a
    // regular file, since reading the named pipe would block. The last test shows whether a write
    // went through the dangling link.
    const std::string state = "stat -c '%F %h %U %s %i %a' " + d +
                              " /etc/victim; md5sum < /etc/victim; test -f " + d + " && md5sum < " + d +
                              "; test -e /etc/victim-new && echo target-created; true";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result p = env_.dev->run("rm -rf " + d + " && echo 'root data' > /etc/victim && " + c.plant);
        ASSERT_EQ(p.status, 0) << p.err;
        std::string before = env_.dev->run(state).out;
        // Both the reporting and the silent way through the download must refuse.
        for (const char* name : {"vark", ""}) {
            Outcome o = outcome_of(download(pool_url("pool/small.bin"), name));
            EXPECT_EQ(o.rc, -1);
            // Unlike after a failed transfer, the destination must not be removed here: what was
            // planted belongs to someone else or leads elsewhere.
            EXPECT_EQ(env_.dev->run(state).out, before);
        }
        env_.dev->run("rm -rf " + d + " /etc/victim /etc/victim-new");
    }
}

TEST_F(DownloadTest, OwnFileIsReplacedInPlace) {
    // The update run makes its temporary file exclusively, mode 0600, and
    // downloads into it; a missing file is made as fopen would make it.
    env_.dev->write(kDest, std::string(300000, 'o'), 0600);
    std::string before = env_.dev->run(std::string("stat -c '%i %a %U' ") + kDest).out;
    Outcome o = outcome_of(download(pool_url("pool/small.bin"), "vark"));
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(dest() == kSmall);
    // The same inode shows that the file was written in place, not swapped for a new one, and its
    // mode stays 0600.
    EXPECT_EQ(env_.dev->run(std::string("stat -c '%i %a %U' ") + kDest).out, before);

    env_.dev->run(std::string("rm -f ") + kDest);
    Result r = env_.driver({"download", pool_url("pool/small.bin"), kDest, "vark"});
    EXPECT_EQ(outcome_of(r).rc, 0);
    Result mode = env_.dev->run(std::string("umask; stat -c '%a %U' ") + kDest);
    // fopen asks for mode 0666, and the umask 0022 takes that to 0644. The umask is printed as
    // well, so that a different one shows up as the cause.
    EXPECT_EQ(mode.out, "0022\n644 root\n");
}

TEST_F(DownloadTest, ChildrenHoldNoDescriptorOfTransfersInFlight) {
    // A download stalled in mid-body and a speed report whose answer is held
    // back: both connections are open while the commands run.
    env_.svc->set_faults(R"({"/pool/big.bin":{"stall":100000,"seconds":60},"/report":{"delay":60}})");
    // This marker is written further down, once both requests are logged; one left from before
    // would spoil that order.
    env_.dev->run("rm -f /run/fds.go");
    Result r;
    std::string failure;
    // The driver call blocks until its commands are done, so it runs in a thread while this one
    // watches the log. An exception leaving a thread would end the whole test program, hence the
    // text kept in failure.
    std::thread driver([&r, &failure] {
        try {
            // The low-speed time of 90 seconds is longer than the 60-second stall, so that limit
            // does not close the download before the descriptors are listed.
            r = env_.driver({"-t", "90", "-l", "90", "speed", "7", ";", "bgdownload",
                             pool_url("pool/big.bin"), kDest, "vark", ";", "fds"});
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Both requests logged: each transfer is past its handshake. A log read
    // while the service appends a line may fail; the next one is whole.
    std::string log_error;
    // Up to 600 tries with 100 ms between them, so about a minute if the requests do not show up.
    for (int i = 0; i < 600; ++i) {
        try {
            auto log = env_.svc->log();
            if (!kit::requests_to(log, "/report").empty() && !kit::requests_to(log, "/pool/big.bin").empty())
                break;
        } catch (const std::exception& e) {
            log_error = e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    try {
        // Written even if the wait above ran out, so that the driver gets its marker in either
        // case.
        env_.dev->write("/run/fds.go", "");
    } catch (const std::exception& e) {
        failure += e.what();
    }
    // r is filled by the other thread and may be read only after the join.
    driver.join();
    ASSERT_EQ(failure, "");
    ASSERT_EQ(r.status, 0) << r.err << log_error;
    Json rec(kit::driver_record(kit::decode_all(r.out), "fds"));
    // Proves that both connections were open at that moment; without them the lists below would be
    // clean for the wrong reason.
    EXPECT_GE(rec.num("sockets"), 2);
    // A shell command holds nothing above 2.
    EXPECT_EQ(rec.str("shell"), "");
    // A child made by fork and exec alone holds no connection and no file of
    // the client's; libcurl's internal socket pairs are the only ones its
    // close-on-exec flags cannot reach.
    std::string exec = rec.str("exec");
    // Splits the list at spaces. The last item has no space after it, so its end is the end of the
    // string, and pos then passes the size and stops the loop. An internet socket or a plain file
    // among the items fails the check.
    for (size_t pos = 0; pos < exec.size();) {
        size_t end = exec.find(' ', pos);
        if (end == std::string::npos) end = exec.size();
        std::string item = exec.substr(pos, end - pos);
        EXPECT_NE(item.find("=socket:unix"), std::string::npos) << item;
        pos = end + 1;
    }
    EXPECT_EQ(kit::requests_to(env_.svc->log(), "/report").size(), 1u);
}

TEST_F(DownloadTest, StalledServerEndsWithinTheLowSpeedTime) {
    env_.dev->write(kDest, "an earlier file");
    env_.svc->set_faults(R"({"/pool/big.bin":{"stall":300000,"seconds":120}})");
    auto t0 = std::chrono::steady_clock::now();
    // Low-speed time shortened to 3 seconds for the test.
    Outcome o = outcome_of(download(pool_url("pool/big.bin"), "vark", {"-l", "3"}));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(o.rc, -1);
    // Not before the 3 seconds of low speed have passed, and far below the 120 seconds of the
    // stall, so it is the limit that ends the transfer.
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 15.0);
    EXPECT_FALSE(dest_exists());
}

TEST_F(DownloadTest, UnusableDestinationOrPeerFails) {
    std::string host = Service::hosts().front();
    // A self-signed certificate that the device does not trust.
    Result k = env_.dev->run(
        "cd /srv && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key "
        "-out self.crt -days 2 -subj /CN=" +
        host + " -addext subjectAltName=DNS:" + host + " >/dev/null 2>&1");
    ASSERT_EQ(k.status, 0) << k.err;
    ASSERT_TRUE(s_server("/srv", "-cert self.crt -key self.key -www", 8446));
    // A trusted peer that answers with no HTTP at all: it echoes the request
    // reversed.
    std::string conf = Service::kConfDir;
    ASSERT_TRUE(s_server("/srv", "-cert " + conf + "/server.crt -key " + conf + "/server.key -rev", 8448));
    struct Case {
        std::string url, dest;
    };
    // No server is started on port 8447, and names under .invalid are reserved so that they do not
    // resolve.
    const Case cases[] = {
        {"https://" + host + ":8446/", kDest},           // untrusted certificate
        {"https://" + host + ":8448/x", kDest},          // not an HTTP answer
        {"https://" + host + ":8447/x", kDest},          // nobody listening
        {"https://no-such-host.invalid/x", kDest},       // name does not resolve
        {pool_url("pool/small.bin"), "/no/such/dir/f"},  // destination cannot be opened
        {"not a url", kDest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " -> " + c.dest);
        // Most of these cases fail before any body arrives, and the earlier file must be gone even
        // so.
        env_.dev->write(kDest, "an earlier file");
        Outcome o = outcome_of(download(c.url, "vark", {}, c.dest));
        EXPECT_EQ(o.rc, -1);
        EXPECT_FALSE(env_.dev->exists(c.dest));
    }
    env_.dev->run("kill $(cat /run/s_server.8446) $(cat /run/s_server.8448)");
}

TEST_F(DownloadTest, FullDiskFailsAndLeavesNoFile) {
    // A 64 KiB file system: one file overflows it in mid-transfer, one only
    // with the last bytes that reach the disk when the file is closed.
    Result m = env_.dev->run("mkdir -p /mnt/small && mount -t tmpfs -o size=64k tmpfs /mnt/small");
    ASSERT_EQ(m.status, 0) << m.err;
    // small.bin passes the limit by 34464 bytes, so a write fails on the way. edge.bin passes it
    // by 100, few enough to wait in the stdio buffer until the close, so success can be reported
    // only after the close has worked.
    for (const char* rel : {"pool/small.bin", "pool/edge.bin"}) {
        SCOPED_TRACE(rel);
        Outcome o = outcome_of(download(pool_url(rel), "vark", {}, "/mnt/small/f.deb"));
        EXPECT_EQ(o.rc, -1);
        EXPECT_FALSE(env_.dev->exists("/mnt/small/f.deb"));
        // The directory must be empty, so no partial file stays under another name either, and the
        // second file starts with the full space.
        EXPECT_EQ(env_.dev->run("ls -A /mnt/small").out, "");
    }
    env_.dev->run("umount /mnt/small");
}

}  // namespace
