// Network faults end to end: the real program (built with short time-outs:
// connect 3 s, below 1024 bytes/s for 3 s, reports 2 s in all) in a device
// against the reference service with a fault rule. Each case ends with the
// error code of its failure, within the bound its time-outs and retries
// give, with no temporary file left and nothing installed.
//
// Bounds, with C the connect time-out, L the low-speed time, R the report
// time-out, and a margin M for the run itself on a loaded machine:
//   update-config (one attempt): L + R + M;
//   package (4 attempts, 3 s after each failed one but the last):
//     4 L + 9 + R + M when every attempt stalls, 9 + R + M when each fails
//     at once, and 4 C more for a host name that does not resolve (a lookup
//     is bounded by the connect time-out).
// Transfers that stall must also take at least their time-outs, which shows
// that the time-out, not the service, ended them. libcurl measures the speed
// over its last five seconds, so a transfer that stalls after a fast start
// gives up up to five seconds later than one slow from the start; the
// stalls here come after a kilobyte, well below the limit's five seconds'
// worth.
//
// A package whose transfer fails is asked for four times; one whose body
// arrives whole but wrong only once (a digest mismatch is not retried).
// Faults that end one transfer the same way wherever it goes (refused,
// truncated, dripping) are shown on the update-config, which is fetched
// once; those that need a package's own URL or its retries on packages.
//
// One device and service per test; the cases of a test run one after
// another in it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/world.h"

namespace {

using namespace kit;

constexpr double kMargin = 10;
constexpr double kConnect = SHORT_CONNECT_TIMEOUT;
constexpr double kLowSpeed = SHORT_LOW_SPEED_TIME;
constexpr double kReport = SHORT_REPORT_TIMEOUT;
constexpr double kRetryPauses = 3 * 3.0;  // after each failed attempt but the last
constexpr const char* kPkgPath = "/pool/foo_1.0_all.deb";
constexpr const char* kManifest = R"({"packages":[{"file":"pool/foo_1.0_all.deb"}]})";

constexpr unsigned kConfigDownload = 2031616, kConfig = 2031620, kDownload = 37120, kDigest = 37136;

struct Case {
    Case(std::string n, std::string e, double most)
        : name(std::move(n)), expect(std::move(e)), at_most(most) {}
    Case& rules(std::string f) { return faults = std::move(f), *this; }
    Case& base(std::string u) { return base_url = std::move(u), *this; }
    Case& least(double s) { return at_least = s, *this; }
    Case& down() { return service_down = true, *this; }
    Case& nothing_fetched() { return no_download = true, *this; }
    Case& untouched(std::string h) { return untouched_host = std::move(h), *this; }
    Case& change(long pos) { return changed_byte = pos, *this; }
    Case& fetches(int n) { return package_requests = n, *this; }

    std::string name;
    std::string expect;          // last record
    double at_most;              // seconds
    std::string faults = "{}";   // rules while the run goes
    std::string base_url;        // the packages' base URL when not the build's
    double at_least = 0;         // seconds
    bool service_down = false;   // nothing listens during the run
    bool no_download = false;    // not one pool file was asked for
    std::string untouched_host;  // no request may reach this host
    long changed_byte = -1;      // this byte of the signed update-config changed, when not -1
    int package_requests = -1;   // requests the service saw for the package, when not -1
};

std::string pkg_rule(const std::string& rule) { return std::string(R"({")") + kPkgPath + "\":" + rule + "}"; }

class NetworkFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.ensure(Recipe().program(CORVANE_SHORT_BIN).no_self_update()));
        env.repo->add_deb("foo", "1.0", {{"usr/share/foo/data", noise(64 * 1024, 7)}});
    }

    void run_case(const Case& c) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(env.publish(kManifest, c.base_url));
        if (c.changed_byte != -1) {
            std::string bad = slurp(env.repo->update_config_path());
            size_t pos = static_cast<size_t>(c.changed_byte);
            bad[pos] = static_cast<char>(bad[pos] ^ 0x41);
            std::ofstream(env.repo->update_config_path(), std::ios::binary | std::ios::trunc) << bad;
            env.svc->sync_repository();
        }
        env.svc->set_faults(c.faults);
        env.svc->clear_log();
        if (c.service_down) env.svc->stop();

        Outcome r = run_program(*env.dev, "corvane -u -r R -p 3");

        if (c.service_down) env.svc->start();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.last(), c.expect) << r.err;
        EXPECT_LE(r.seconds, c.at_most);
        EXPECT_GE(r.seconds, c.at_least);
        EXPECT_EQ(leftovers(*env.dev), "");
        EXPECT_EQ(package(*env.dev, "foo").text(), "");

        auto log = env.svc->log();
        bool report = false;
        int package_requests = 0;
        for (const auto& l : log) {
            if (l.path == kPkgPath) ++package_requests;
            if (c.no_download) {
                EXPECT_NE(l.path.rfind("/pool/", 0), 0u) << l.raw;
            }
            if (!c.untouched_host.empty()) {
                EXPECT_NE(l.host, c.untouched_host) << l.raw;
            }
            if (l.path == "/error" && l.verdict == "ok") report = true;
        }
        if (!c.service_down) {
            EXPECT_TRUE(report);
        }
        if (c.package_requests != -1) {
            EXPECT_EQ(package_requests, c.package_requests);
        }
    }

    World env;
};

TEST_F(NetworkFaults, UpdateConfig) {
    const double once = kReport + kMargin;
    std::vector<Case> cases = {
        Case("connection refused", fail_record(kConfigDownload), once).down().nothing_fetched(),
        Case("500", fail_record(kConfig), once).rules(R"({"/":{"status":500}})").nothing_fetched(),
        Case("truncated body", fail_record(kConfigDownload), once)
            .rules(R"({"/":{"cut":100}})")
            .nothing_fetched(),
        Case("stall", fail_record(kConfigDownload), kLowSpeed + once)
            .rules(R"({"/":{"stall":100,"seconds":60}})")
            .least(kLowSpeed - 1)
            .nothing_fetched(),
        Case("slow drip", fail_record(kConfigDownload), kLowSpeed + once)
            .rules(R"({"/":{"drip":50}})")
            .least(kLowSpeed - 1)
            .nothing_fetched(),
    };
    // Changed bytes end to end: the document's first and middle bytes, the
    // signature's first and last; refused before anything is fetched.
    ASSERT_TRUE(env.publish(kManifest));
    long size = static_cast<long>(slurp(env.repo->update_config_path()).size());
    for (long pos : {0L, size / 2, size - 256, size - 1})
        cases.push_back(Case("changed byte " + std::to_string(pos), fail_record(kConfig), once)
                            .change(pos)
                            .nothing_fetched());
    for (const auto& c : cases) run_case(c);
}

TEST_F(NetworkFaults, PackageAnswers) {
    const double once = kReport + kMargin;
    env.repo->add_file("pool/other.bin", noise(1000, 9), 0644);
    std::vector<Case> cases = {
        Case("404", fail_record(kDigest, "foo"), once).rules(pkg_rule(R"({"status":404})")).fetches(1),
        Case("302 to another host", fail_record(kDigest, "foo"), once)
            .rules(pkg_rule(
                R"({"status":302,"location":"https://update-hotfix.corvane.invalid/pool/foo_1.0_all.deb"})"))
            .untouched("update-hotfix.corvane.invalid")
            .fetches(1),
        Case("bad package digest", fail_record(kDigest, "foo"), once)
            .rules(pkg_rule(R"({"content":"pool/other.bin"})"))
            .fetches(1),
        Case("report endpoint never answers", fail_record(kDigest, "foo"), kReport + once)
            .rules(std::string(R"({")") + kPkgPath +
                   R"(":{"status":404},"/error":{"delay":120},"/report":{"delay":120}})")
            .least(kReport - 1),
    };
    for (const auto& c : cases) run_case(c);
}

TEST_F(NetworkFaults, PackageTransfersThatFailAtOnce) {
    const double at_once = kRetryPauses + kReport + kMargin, least = kRetryPauses - 1;
    const std::string expect = fail_record(kDownload, "foo");
    std::vector<Case> cases = {
        // Every answer from byte 0: nothing is carried on, so the attempts
        // are used up.
        Case("reset mid-body, ranges ignored", expect, at_once)
            .rules(pkg_rule(R"({"reset":20000,"range":"ignore"})"))
            .least(least)
            .fetches(4),
        Case("certificate for another name", expect, at_once)
            .base("https://localhost/")
            .least(least)
            .nothing_fetched(),
        Case("unknown host", expect, 4 * kConnect + at_once)
            .base("https://nowhere.corvane.invalid/")
            .least(least)
            .nothing_fetched(),
    };
    for (const auto& c : cases) run_case(c);
}

TEST_F(NetworkFaults, PackageTransfersThatStall) {
    const double stalled = 4 * kLowSpeed + kRetryPauses, most = stalled + kReport + kMargin;
    const std::string expect = fail_record(kDownload, "foo");
    std::vector<Case> cases = {
        Case("stall", expect, most)
            .rules(pkg_rule(R"({"stall":1000,"seconds":120})"))
            .least(stalled - 1)
            .fetches(4),
    };
    for (const auto& c : cases) run_case(c);
}

// The control: without a fault the same run installs the package, so the
// cases above fail for their fault alone.
TEST_F(NetworkFaults, NoFaultInstalls) {
    ASSERT_TRUE(env.publish(kManifest));
    Outcome r = run_program(*env.dev, "corvane -u -r R -p 3");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.last(), R"({"result":"succ","reqid":"R"})");
    EXPECT_EQ(package(*env.dev, "foo").text(), "1.0 install ok installed");
    EXPECT_EQ(leftovers(*env.dev), "");
}

}  // namespace
