/*
 * Tests the report code at two levels. generate_report_sign is called in process and compared with
 * a digest made independently by sha256_hex; the requests themselves are sent by a driver in a
 * sandbox device and judged from the reference service's log. The device tests share one world, so
 * faults and log are reset before each test, and a test sets its faults before it runs the driver.
 * The driver's records give the return code and the times that bracket a request, and the log
 * gives what arrived.
 */
#include "service/report.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/world.h"
#include "settings.h"

namespace {

// SHA-256 of text as lower-case hex, straight from OpenSSL.
std::string sha256_hex(const std::string& text) {
    // The buffer fits the largest digest OpenSSL offers. EVP_Digest sets n to the 32 bytes that
    // SHA-256 fills, so the loop below yields 64 hex digits.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits and the terminating NUL; the zero padding in the format keeps a byte such as 0x0a
    // at two characters, "0a".
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

TEST(ReportSign, IsShaOfIdTimeAndSalt) {
    const char* id = "0123456789abcdef0123456789abcdef5ac3e1f7";
    // The last value is the largest 64-bit number; printed as signed it would become -1 and change
    // the digest.
    for (uint64_t ts : {0ull, 1700000000ull, 18446744073709551615ull}) {
        char out[65];
        generate_report_sign(id, ts, out);
        EXPECT_EQ(std::string(out),
                  sha256_hex(std::string(id) + "|" + std::to_string(ts) + "|" + settings::kReportSalt));
    }
}

// The id alone overfills the buffer, so the separators, the time and the salt are all cut off and
// the digest covers just 511 x's. That is what 512 bytes hold beside the terminating NUL.
TEST(ReportSign, LongIdIsCutToTheSignBuffer) {
    std::string id(600, 'x');
    char out[65];
    generate_report_sign(id.c_str(), 1, out);
    EXPECT_EQ(std::string(out), sha256_hex(id.substr(0, 511)));
}

// ---- Requests to the reference service inside a device ----

using kit::Json;
using kit::Result;

const std::string kMachineId = kit::machine_id(kit::kDeviceIdText);

std::string prod(const std::string& rest) { return std::string(settings::kProdUrl) + rest; }

class ReportDeviceTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { env_.stop(); }
    void SetUp() override {
        ASSERT_TRUE(env_.ensure(
            kit::Recipe().files({{"answers/thanks.txt", "thanks for the report\n"}}).driver(HTTP_DRIVER)));
        // The service outlives a single test, so a fault or log line left by the previous one
        // would otherwise show up in this one.
        env_.svc->set_faults("{}");
        env_.svc->clear_log();
    }

    // Runs one report step; the driver's record.
    static std::string report(const std::string& url, const char* body = nullptr) {
        std::vector<std::string> a = {"report", url};
        // Leaving the argument out, rather than passing an empty one, is what selects a GET; with
        // a body the driver sends a POST.
        if (body) a.push_back(body);
        Result r = env_.driver(a);
        auto recs = kit::decode_all(r.out);
        return kit::driver_record(recs, "report");
    }

    static kit::World env_;
};
kit::World ReportDeviceTest::env_;

TEST_F(ReportDeviceTest, GetCarriesTimeAndSignatureHeaders) {
    std::string url = prod("report?mi=" + kMachineId + "&branchId=1&rate=0");
    Json rec(report(url));
    EXPECT_EQ(rec.num("rc"), 0);
    auto log = env_.svc->log();
    ASSERT_EQ(log.size(), 1u);
    const auto& l = log[0];
    EXPECT_TRUE(l.tls);
    EXPECT_EQ(l.method, "GET");
    EXPECT_EQ(l.body, "");
    EXPECT_EQ(l.query, "mi=" + kMachineId + "&branchId=1&rate=0");
    // Both headers are optional in the log line, so a missing one must end the test here, before
    // it is dereferenced.
    ASSERT_TRUE(l.ts && l.sign);
    long long ts = std::stoll(*l.ts);
    // Converting to a number and back proves plain decimal text: "+7" or "007" would both come
    // back as "7" and differ.
    EXPECT_EQ(*l.ts, std::to_string(ts));
    EXPECT_GE(ts, rec.num("ts0"));
    EXPECT_LE(ts, rec.num("ts1"));
    EXPECT_EQ(*l.sign, sha256_hex(kMachineId + "|" + *l.ts + "|" + settings::kReportSalt));
    EXPECT_EQ(l.verdict, "ok");
}

TEST_F(ReportDeviceTest, PostCarriesExactlyTheBody) {
    // Holds characters that form encoding or URL decoding would alter: "&", "=", "+", a literal
    // "%41" and a two-byte UTF-8 letter. The "\\n" is a backslash and an n, not a line break.
    const char* body = "{\"a\":\"x y&z=1+2%41\",\"b\":\"\xc3\xa9\\n\"}";
    Json rec(report(prod("error?mi=" + kMachineId), body));
    EXPECT_EQ(rec.num("rc"), 0);
    auto log = env_.svc->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, body);
    EXPECT_EQ(log[0].verdict, "ok");
}

TEST_F(ReportDeviceTest, ResultDependsOnTransportNotStatus) {
    // A 500 is still a completed exchange, so the return code stays 0; the failures below are ones
    // of transport.
    env_.svc->set_faults(R"({"/report":{"status":500}})");
    EXPECT_EQ(Json(report(prod("report?mi=" + kMachineId + "&branchId=1&rate=0"))).num("rc"), 0);
    std::string host = kit::Service::hosts().front();
    EXPECT_EQ(Json(report("https://" + host + ":8447/report?mi=x")).num("rc"), -1);
    // The .invalid domain is reserved and never resolves, so this request fails at the name
    // lookup.
    EXPECT_EQ(Json(report("https://no-such-host.invalid/report?mi=x")).num("rc"), -1);
}

TEST_F(ReportDeviceTest, SameSecondGivesSameSignature) {
    std::string url = prod("report?mi=" + kMachineId + "&branchId=1&rate=0");
    // Two reports from one driver run normally fall in the same second, but the clock may tick
    // between them. Up to five runs are tried until a pair shares its second; a split pair must
    // differ in its signatures instead.
    bool same_second_seen = false;
    for (int attempt = 0; attempt < 5 && !same_second_seen; ++attempt) {
        env_.svc->clear_log();
        env_.driver({"report", url, ";", "report", url});
        auto log = env_.svc->log();
        ASSERT_EQ(log.size(), 2u);
        ASSERT_TRUE(log[0].ts && log[1].ts && log[0].sign && log[1].sign);
        if (*log[0].ts == *log[1].ts) {
            same_second_seen = true;
            EXPECT_EQ(*log[0].sign, *log[1].sign);
        } else {
            EXPECT_NE(*log[0].sign, *log[1].sign);
        }
    }
    EXPECT_TRUE(same_second_seen);
}

TEST_F(ReportDeviceTest, StalledServiceIsGivenUpAfterTheReportTimeout) {
    // The delay is far beyond the report timeout, so only the client's own limit can end the
    // request in the time allowed below.
    env_.svc->set_faults(R"({"/report":{"delay":60}})");
    auto t0 = std::chrono::steady_clock::now();
    Json rec(report(prod("report?mi=" + kMachineId + "&branchId=1&rate=0")));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rec.num("rc"), -1);
    EXPECT_GE(took, static_cast<double>(settings::kReportTimeoutSeconds));
    // The measured time includes starting the driver in the device, hence the four seconds of
    // slack.
    EXPECT_LT(took, settings::kReportTimeoutSeconds + 4.0);
}

TEST_F(ReportDeviceTest, ErrorReportBodies) {
    // The text "(null)" stands for a value that is not given, and its key must then be absent from
    // the body. Keys keep their numbers when one is left out: a package and a target without a
    // current version give ext2 and ext4, not ext2 and ext3. The code arrives in hex and is
    // reported in decimal, 0x9100 as 37120.
    struct Case {
        const char* op;
        const char* code;
        const char *pkg, *cur, *tgt;
        std::vector<std::string> keys;  // after the seven fixed ones
        const char* event;
        const char* ext1;
        const char* message;  // the "fail" record, reqid "r"
    };
    const Case cases[] = {
        {.op = "1",
         .code = "0x1F0000",
         .pkg = "(null)",
         .cur = "(null)",
         .tgt = "(null)",
         .keys = {},
         .event = "os_upgrade_fail",
         .ext1 = "2031616",
         .message = "{\"errno\":2031616,\"result\":\"fail\",\"reqid\":\"r\"}"},
        {.op = "0",
         .code = "0x9100",
         .pkg = "vark",
         .cur = "(null)",
         .tgt = "(null)",
         .keys = {"ext2"},
         .event = "os_upgrade_fail",
         .ext1 = "37120",
         .message = "{\"packageName\":\"vark\",\"errno\":37120,\"result\":\"fail\",\"reqid\":\"r\"}"},
        {.op = "1",
         .code = "0x9150",
         .pkg = "vark",
         .cur = "(null)",
         .tgt = "2.0-1",
         .keys = {"ext2", "ext4"},
         .event = "os_upgrade_fail",
         .ext1 = "37200",
         .message = "{\"packageName\":\"vark\",\"errno\":37200,\"result\":\"fail\",\"reqid\":\"r\"}"},
        {.op = "1",
         .code = "0x1F0004",
         .pkg = "corvane",
         .cur = "1.0.13",
         .tgt = "1.0.14",
         .keys = {"ext2", "ext3", "ext4"},
         .event = "os_upgrade_fail",
         .ext1 = "2031620",
         .message = "{\"packageName\":\"corvane\",\"errno\":2031620,\"result\":\"fail\",\"reqid\":\"r\"}"},
        {.op = "2",
         .code = "0x1F0005",
         .pkg = "fixapt",
         .cur = "(null)",
         .tgt = "(null)",
         .keys = {"ext2"},
         .event = "os_aptfix_fail",
         .ext1 = "2031621",
         .message = "{\"packageName\":\"fixapt\",\"errno\":2031621,\"result\":\"fail\",\"reqid\":\"r\"}"},
        // ext1 is the code read as signed, errno the same code unsigned.
        {.op = "1",
         .code = "-2",
         .pkg = "(null)",
         .cur = "(null)",
         .tgt = "(null)",
         .keys = {},
         .event = "os_upgrade_fail",
         .ext1 = "-2",
         .message = "{\"errno\":4294967294,\"result\":\"fail\",\"reqid\":\"r\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " op " + c.op);
        // SetUp runs once for the whole table, so each case has to empty the log itself for the
        // count of one to hold.
        env_.svc->clear_log();
        Result r = env_.driver({"-r", "r", "-o", c.op, "error", c.code, c.pkg, c.cur, c.tgt});
        auto recs = kit::decode_all(r.out);
        // The program's own "fail" record comes first, then the driver's record with the times
        // around the request.
        ASSERT_EQ(recs.size(), 2u) << r.out;
        EXPECT_EQ(recs[0], c.message);
        Json drv(recs[1]);

        auto log = env_.svc->log();
        ASSERT_EQ(log.size(), 1u);
        const auto& l = log[0];
        EXPECT_EQ(l.method, "POST");
        EXPECT_EQ(l.path, "/error");
        EXPECT_EQ(l.query, "mi=" + kMachineId);
        EXPECT_EQ(l.verdict, "ok");
        EXPECT_EQ(l.device_id_valid, std::optional<bool>(true));
        EXPECT_EQ(*l.sign, sha256_hex(kMachineId + "|" + *l.ts + "|" + settings::kReportSalt));

        Json body(l.body);
        ASSERT_TRUE(body.ok()) << l.body;
        std::vector<std::string> want = {"plat", "module", "biz", "deviceId", "event", "ts", "ext1"};
        want.insert(want.end(), c.keys.begin(), c.keys.end());
        // Comparing vectors checks the order too, so an extra, missing or moved key fails.
        EXPECT_EQ(body.keys(), want);
        EXPECT_EQ(l.body.find_first_of(" \n"), std::string::npos) << "not compact: " << l.body;
        EXPECT_EQ(body.str("plat"), "os");
        EXPECT_EQ(body.str("module"), "os_basic");
        EXPECT_EQ(body.str("biz"), "os_err");
        EXPECT_EQ(body.str("deviceId"), kMachineId);
        EXPECT_EQ(body.str("event"), c.event);
        EXPECT_EQ(body.str("ext1"), c.ext1);
        long long ts = std::stoll(body.str("ts"));
        EXPECT_GE(ts, drv.num("ts0"));
        EXPECT_LE(ts, drv.num("ts1"));
        // Only given values are compared here; that the others are absent is already settled by
        // the key list.
        if (std::string(c.pkg) != "(null)") {
            EXPECT_EQ(body.str("ext2"), c.pkg);
        }
        if (std::string(c.cur) != "(null)") {
            EXPECT_EQ(body.str("ext3"), c.cur);
        }
        if (std::string(c.tgt) != "(null)") {
            EXPECT_EQ(body.str("ext4"), c.tgt);
        }
    }
}

TEST_F(ReportDeviceTest, MachineIdIsEncodedInTheUrlOnly) {
    // An id file with bytes outside the URL-safe set.
    const std::string id32 = "ab cd&ef+0123456789abcdef0123456";
    env_.dev->write(settings::kDeviceIdFile, id32 + "\n");
    std::string mi = kit::machine_id(id32);
    Result r = env_.driver({"error", "0x9100", "vark", "(null)", "(null)"});
    // The id file is restored before the first assertion, because a fatal failure returns at once
    // and would leave the altered id to later tests on the same device.
    env_.dev->write(settings::kDeviceIdFile, std::string(kit::kDeviceIdText) + "\n");
    auto log = env_.svc->log();
    ASSERT_EQ(log.size(), 1u);
    // The id text is 32 characters long, so substr(32) is what machine_id appended to it. Of the
    // text, the space becomes %20, "&" becomes %26 and "+" becomes %2B.
    std::string encoded = "ab%20cd%26ef%2B0123456789abcdef0123456" + mi.substr(32);
    EXPECT_EQ(log[0].query, "mi=" + encoded);
    EXPECT_EQ(log[0].verdict, "ok");  // signed with the id itself, not its encoding
    EXPECT_EQ(Json(log[0].body).str("deviceId"), mi);
}

TEST_F(ReportDeviceTest, AnswersNeverReachStandardOutput) {
    // With the message pipe on standard output, the service's answers to
    // error and speed reports must not get between the records.
    env_.svc->set_faults(
        R"({"/report":{"content":"answers/thanks.txt"},"/error":{"content":"answers/thanks.txt"}})");
    // The speed reporter sends one report at once and another after its five-second period, which
    // the sleep outlasts; the plain report then follows while the reporter is still running.
    Result r =
        env_.driver({"-p", "1", "speed", "42", ";", "error", "0x9100", "vark", "1.0", "2.0", ";", "sleep",
                     "5500", ";", "report", prod("report?mi=" + kMachineId + "&branchId=1&rate=0")});
    auto d = records::decode(r.out);
    EXPECT_TRUE(d.ok) << d.error << "\nstream: " << r.out;
    EXPECT_EQ(r.out.find("thanks"), std::string::npos);
    // The "fail" record and one driver record each for the error and report steps.
    ASSERT_EQ(d.texts.size(), 3u) << r.out;
    EXPECT_EQ(d.texts[0].rfind("{\"packageName\":\"vark\",\"errno\":37120,", 0), 0u);
    // Counts the requests that really were answered with the text; without them, its absence from
    // the output would prove nothing.
    size_t answered = 0;
    for (const auto& l : env_.svc->log()) answered += l.fault == "content" && l.status == 200;
    EXPECT_GE(answered, 4u);  // two speed reports, the error report, the plain report
}
}  // namespace
