// The diagnostics that name a failure's cause, read from the real program's
// standard error (syslog's copy) in a sandbox device against the reference
// update service: error answers and unreachable services, retried
// downloads, a dependency nobody offers, checks switched off, a failed dpkg
// run. The record stream stays what it always was; only the lines for
// people say more.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/world.h"
#include "settings.h"

namespace {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            world_.ensure(kit::Recipe()
                              .fill([](Repo& repo) {
                                  app_ = repo.add_deb("app-a", "1.0", {{"usr/share/app-a/VERSION", "1.0\n"}});
                                  // dpkg refuses it: nothing provides what it depends on.
                                  broken_ = repo.add_deb("app-b", "1.0", {}, "Depends: not-in-any-release\n");
                              })
                              .prepare([](Device& dev) {
                                  dev.write("/etc/device_id", "0123456789abcdef0123456789abcdef\n");
                              })));
        repo_ = world_.repo.get();
        dev_ = world_.dev.get();
        svc_ = world_.svc.get();
    }
    static void TearDownTestSuite() { world_.stop(); }

    static void offer(const std::string& file) {
        Result p = repo_->publish(R"({"packages":[{"file":")" + file + R"("}]})");
        ASSERT_EQ(p.status, 0) << p.err;
        svc_->sync_repository();
    }

    static kit::World world_;
    static Repo* repo_;
    static Device* dev_;
    static Service* svc_;
    static std::string app_, broken_;
};

kit::World Diagnostics::world_;
Repo* Diagnostics::repo_;
Device* Diagnostics::dev_;
Service* Diagnostics::svc_;
std::string Diagnostics::app_, Diagnostics::broken_;

// The line of text that holds what, or "" when none does.
std::string line_with(const std::string& text, const std::string& what) {
    size_t at = text.find(what);
    if (at == std::string::npos) return "";
    size_t from = text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return text.substr(from, text.find('\n', at) - from);
}

TEST_F(Diagnostics, NameTheCause) {
    const std::string base = settings::kProdUrl;
    struct Case {
        const char* title;
        std::string offered;  // published by the manifest; empty: the raw document below
        std::string raw;
        std::string faults;
        bool service_down;
        std::string cmd;
        std::vector<std::string> lines;   // each on standard error
        std::vector<std::string> absent;  // none of these on standard error
        std::string record;               // in the record stream
    } cases[] = {
        {.title = "an update-config the service does not have",
         .offered = app_,
         .raw = "",
         .faults = R"({"/":{"status":404}})",
         .service_down = false,
         .cmd = "corvane -p 3",
         .lines = {"download of '" + base + "': the service answered with HTTP status 404."},
         .absent = {"checks are off"},
         .record = "\"errno\":2031620"},
        {.title = "an unreachable service: the library's reason",
         .offered = app_,
         .raw = "",
         .faults = "{}",
         .service_down = true,
         .cmd = "corvane -p 3",
         .lines = {"download of '" + base + "' failed: "},
         .absent = {"HTTP status"},
         .record = "\"errno\":2031616"},
        {.title = "a package download refused (signature or clock) is shown without its signed query",
         .offered = app_,
         .raw = "",
         .faults = R"({"/pool/app-a_1.0_all.deb":{"status":403}})",
         .service_down = false,
         .cmd = "corvane -u -p 3",
         .lines = {"download of '" + base +
                   "pool/app-a_1.0_all.deb': the service answered with HTTP status 403."},
         .absent = {"sign=", "attempt 2"},
         .record = "\"packageName\":\"app-a\",\"errno\":37136"},
        {.title = "a dependency the update-config does not offer",
         .offered = "",
         .raw = R"({"packages":[{"packageName":"app-x","version":"1.0","depends":["app-a","ghost"]},
                             {"packageName":"app-a","version":"1.0"}]})",
         .faults = "{}",
         .service_down = false,
         .cmd = "corvane -p 3",
         .lines = {"package 'app-x' depends on 'ghost', which the update-config does not offer."},
         .absent = {},
         .record = "\"packageName\":\"app-x\",\"errno\":2031620"},
        {.title = "checks switched off by -n and by the marker file",
         .offered = app_,
         .raw = "",
         .faults = "{}",
         .service_down = false,
         .cmd = "corvane -n -p 3; touch /tmp/corvane.noverify; corvane -p 3; rm /tmp/corvane.noverify",
         .lines = {"signature and digest checks are off (-n or /tmp/corvane.noverify)"},
         .absent = {},
         .record = "\"result\":\"succ\""},
        {.title = "a download retried after a reset",
         .offered = app_,
         .raw = "",
         .faults = R"({"/pool/app-a_1.0_all.deb":{"reset":100,"count":1}})",
         .service_down = false,
         .cmd = "corvane -u -p 3",
         .lines = {"download of 'app-a' broke off at 100 of ",
                   "attempt 2 after a 3-second pause (1 of 4 failed attempts used)."},
         .absent = {"attempt 3", "HTTP status"},
         .record = "{\"result\":\"succ\""},
        {.title = "a failed dpkg run points to its log",
         .offered = broken_,
         .raw = "",
         .faults = "{}",
         .service_down = false,
         .cmd = "corvane -u -p 3",
         .lines = {"failed to install 'app-b'.",
                   "dpkg's own messages are at the end of /var/log/dpkg.error.log."},
         .absent = {},
         .record = "\"packageName\":\"app-b\",\"errno\":37200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        if (!c.offered.empty()) {
            offer(c.offered);
        } else {
            Result p = repo_->publish_raw(c.raw);
            ASSERT_EQ(p.status, 0) << p.err;
            svc_->sync_repository();
        }
        // Hand-made documents carry no serial: each case starts as a device
        // that has seen none.
        sandbox::forget_serials(*dev_);
        svc_->set_faults(c.faults);
        if (c.service_down) svc_->stop();
        Result r = dev_->run("(" + c.cmd + ") 3>/root/records");
        if (c.service_down) svc_->start();
        std::string records = dev_->read("/root/records");
        EXPECT_NE(records.find(c.record), std::string::npos) << records;
        for (const auto& l : c.lines) {
            std::string line = line_with(r.err, l);
            EXPECT_FALSE(line.empty()) << l << "\n" << r.err;
            // Nothing of a query reaches the log: its signature stays out.
            EXPECT_EQ(line.find('?'), std::string::npos) << line;
        }
        for (const auto& a : c.absent) EXPECT_EQ(r.err.find(a), std::string::npos) << a << "\n" << r.err;
        // The diagnostics go out line by line, the records stay on their own
        // descriptor.
        EXPECT_EQ(r.out.find("\"result\""), std::string::npos) << r.out;
    }
}

}  // namespace
