// The program as shipped, with its own time-outs: an update-config transfer
// that stalls ends after the low-speed time, and the error report to a
// service that never answers gives up after the report time-out. Minutes
// long, so it runs in `make slow-test` only.
#include <gtest/gtest.h>

#include "sandbox/world.h"

namespace {

using namespace kit;

TEST(ShippedTimeouts, StalledUpdateConfigAndSilentReportEndpoint) {
    World env;
    ASSERT_TRUE(env.ensure(Recipe().program(CORVANE_BIN).no_self_update()));
    env.repo->add_deb("foo", "1.0", {{"usr/share/foo/data", noise(1024, 3)}});
    ASSERT_TRUE(env.publish(R"({"packages":[{"file":"pool/foo_1.0_all.deb"}]})"));
    env.svc->set_faults(
        R"({"/":{"stall":100,"seconds":600},"/error":{"delay":600},"/report":{"delay":600}})");

    Outcome r = run_program(*env.dev, "corvane -u -r R -p 3");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.last(), fail_record(2031616));
    const double low = settings::kDownloadLowSpeedSeconds, report = settings::kReportTimeoutSeconds;
    EXPECT_GE(r.seconds, low + report - 1);
    EXPECT_LE(r.seconds, low + report + 15);
    EXPECT_EQ(leftovers(*env.dev), "");
    EXPECT_EQ(package(*env.dev, "foo").text(), "");
}

}  // namespace
