// The update run end to end, the runs that change nothing on the device: the
// real program in a sandbox device, talking HTTPS with verification on to the
// reference update service. One table of runs; each gives the published
// repository, the command line and what must follow: the exact record
// stream, the exit status, the reboots and the error reports the service
// received. All share one device and service.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "update_run_cases.h"

namespace {

using namespace update_run;

// ---- runs that change nothing on the device: one device, one service ----

class SharedRuns : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.ensure(kit::Recipe()
                                      .fill([](Repo& repo) {
                                          build_world(repo);
                                          kit::must(repo.publish("{}"), "publish");
                                      })
                                      .prepare([](Device& dev) {
                                          Result r = kit::dpkg_install(
                                              dev, *world_.repo,
                                              {kit::pool("app-a", "1.0"), kit::pool("app-b", "1.0")});
                                          kit::must(r, "installing app-a and app-b");
                                      })));
        repo_ = world_.repo.get();
        dev_ = world_.dev.get();
        svc_ = world_.svc.get();
    }
    static void TearDownTestSuite() { world_.stop(); }

    static kit::World world_;
    Repo* repo_ = nullptr;
    Device* dev_ = nullptr;
    Service* svc_ = nullptr;
};
kit::World SharedRuns::world_;

TEST_F(SharedRuns, Table) {
    const std::string kernel = running_kernel();
    const std::vector<Case> cases = {
        Case("check, nothing to update")
            .offer(R"({"packages":[{"file":"pool/app-a_1.0_all.deb"}]})")
            .run("corvane -r R -p 3")
            .expect({kNothingToList}),
        Case("check without -r, nothing to update")
            .offer(R"({"packages":[{"file":"pool/app-a_1.0_all.deb"}]})")
            .run("corvane -p 3")
            .expect({"{\"result\":\"succ\"}"}),
        Case("check, packages and a kernel update")
            .offer(
                R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},{"file":"pool/app-a_2.0_all.deb"}],
              "kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":"6.1.99#1","reboot":2}})")
            .run("corvane -r R -p 3")
            .expect_from([kernel](const std::string& doc) {
                return std::vector<std::string>{
                    "{\"kernel\":" + with_current(entry_text(doc, "kernel"), kernel) +
                    ",\"reqid\":\"R\",\"packages\":[" + with_current(entry_text(doc, "packages", 1), "1.0") +
                    "," + with_current(entry_text(doc, "packages", 0), "1.0") + "],\"result\":\"succ\"}"};
            }),
        Case("check, the running kernel in other letter case is no update")
            .offer(R"({"kernel":{"file":"pool/linux-image-test_6.1.99-1_all.deb","version":")" +
                   [&] {
                       std::string k = kernel;
                       for (char& ch : k) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
                       return k;
                   }() +
                   R"("}})")
            .run("corvane -r R -p 3")
            .expect({kNothingToList}),
        Case("check, a kernel entry that already names a current version")
            .offer_raw(R"({"kernel":{"currentVersion":"old","version":"6.1.99#1","url":"u","sign":"s"}})")
            .run("corvane -r R -p 3")
            .expect({"{\"kernel\":{\"currentVersion\":\"" + kernel +
                     "\",\"version\":\"6.1.99#1\",\"url\":\"u\",\"sign\":\"s\"},\"reqid\":\"R\",\"result\":"
                     "\"succ\"}"}),
        Case("check, another program version offered is no self-update")
            .offer_raw(R"({"corvane":{"version":"1.0.12","url":"u","sign":"s","packageName":"corvane"}})")
            .run("corvane -r R -p 3")
            .expect({kNothingToList}),
        Case("check, a dependency cycle")
            .offer(R"({"packages":[{"file":"pool/app-b_2.0_all.deb","depends":["app-a"]},
                          {"file":"pool/app-a_2.0_all.deb","depends":["app-b"]}]})")
            .run("corvane -r R -p 3")
            .expect({fail(2031620, "app-b"), "{\"reqid\":\"R\",\"errno\":2031620,\"result\":\"fail\"}"})
            .reported({{"2031620", "app-b"}}),
        Case("check, a kernel entry without a text version")
            .offer_raw(R"({"packages":[],"kernel":{"version":7,"url":"u","sign":"s"}})")
            .run("corvane -r R -p 3")
            .expect({fail(2031620, "kernel")})
            .exit_status(1)
            .reported({{"2031620", "kernel"}}),
        Case("check, a kernel entry that is null")
            .offer_raw(R"({"packages":[],"kernel":null})")
            .run("corvane -r R -p 3")
            .expect({fail(2031620, "kernel")})
            .exit_status(1)
            .reported({{"2031620", "kernel"}}),
        Case("a bad signature")
            .serve_unsigned(std::string(300, ' ') + "{}")
            .run("corvane -u -r R -p 3")
            .expect({fail(2031620)})
            .exit_status(1)
            .reported({{"2031620", ""}}),
        Case("a body under 256 bytes with -n")
            .serve_unsigned("{\"packages\":[]}")
            .run("corvane -n -r R -p 3")
            .expect({fail(2031620)})
            .exit_status(1)
            .reported({{"2031620", ""}}),
        Case("a body that is no JSON, verification off")
            .serve_unsigned("not json" + std::string(256, '#'))
            .run("corvane -n -r R -p 3")
            .expect({fail(2031620)})
            .exit_status(1)
            .reported({{"2031620", ""}}),
        Case("the update-config download fails")
            .offer("{}")
            .with_faults(R"({"/":{"reset":0}})")
            .run("corvane -u -r R -p 3")
            .expect({fail(2031616)})
            .exit_status(1)
            .reported({{"2031616", ""}}),
        Case("repair without fixapt")
            .offer("{}")
            .run("corvane -f -r R -p 3")
            .expect({fail(2031620, "fixapt")})
            .exit_status(1)
            .reported({{"2031620", "fixapt"}}),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish_case(c, *repo_);
        // Hand-made documents carry no serial: each case starts as a device
        // that has seen none.
        sandbox::forget_serials(*dev_);
        svc_->sync_repository();
        svc_->set_faults(c.faults);
        svc_->clear_log();
        Outcome o = run_program(*dev_, c.command);
        check_outcome(c, *dev_, *svc_, published_document(*repo_), o);
        expect_no_temp_config(*dev_);
        EXPECT_EQ(installed_version(*dev_, "app-a"), "1.0");
    }
}

// -T and -H choose the base URL; -H wins over -T. The service's log shows
// which host (and scheme) the update-config was asked of.
TEST_F(SharedRuns, BaseUrlChoice) {
    ASSERT_EQ(repo_->publish("{}").status, 0);
    svc_->sync_repository();
    svc_->set_faults("{}");
    struct {
        const char* flags;
        const char* url;
    } cases[] = {{"", settings::kProdUrl},
                 {"-T", settings::kTestUrl},
                 {"-H", settings::kHotfixUrl},
                 {"-T -H", settings::kHotfixUrl},
                 {"-H -T", settings::kHotfixUrl}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        svc_->clear_log();
        Outcome o = run_program(*dev_, std::string("corvane -r R -p 3 ") + c.flags);
        EXPECT_EQ(o.records, std::vector<std::string>{kNothingToList}) << o.r.err;
        std::string host;
        int port;
        bool tls;
        ASSERT_TRUE(sandbox::url_host_port(c.url, host, port, tls));
        int configs = 0;
        for (const auto& l : svc_->log()) {
            if (l.query.rfind("rid=", 0) != 0) continue;
            ++configs;
            EXPECT_EQ(l.host, host);
            EXPECT_EQ(l.tls, tls);
            EXPECT_EQ(l.path, "/");
        }
        EXPECT_EQ(configs, 1);
        expect_no_temp_config(*dev_);
    }
}

// A file or a link that someone else put at the temporary name is never
// written through, read or deleted: the run ends as a failed download. The
// name is fixed by a file of ours over the kernel's UUID source.
TEST_F(SharedRuns, PlantedTemporaryName) {
    ASSERT_EQ(repo_->publish("{}").status, 0);
    svc_->sync_repository();
    svc_->set_faults("{}");
    const std::string uuid = "0badc0de-0000-4000-8000-000000000001";
    const std::string name = "/var/tmp/update-" + uuid;
    dev_->write("/root/uuid", uuid + "\n");
    ASSERT_EQ(dev_->run("mount --bind /root/uuid /proc/sys/kernel/random/uuid").status, 0);
    struct {
        const char* what;
        std::string plant;
        std::string check;
    } cases[] = {
        {"a file of another user", "echo theirs > " + name + " && chown nobody " + name,
         "test \"$(cat " + name + ")\" = theirs && test \"$(stat -c %U " + name + ")\" = nobody"},
        {"a link to a file of root's", "echo precious > /root/target && ln -s /root/target " + name,
         "test -L " + name + " && test \"$(cat /root/target)\" = precious"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(dev_->run(c.plant).status, 0);
        svc_->clear_log();
        Outcome o = run_program(*dev_, "corvane -r R -p 3");
        EXPECT_EQ(o.records, std::vector<std::string>{fail(2031616)}) << o.r.err;
        EXPECT_EQ(o.r.status, 1);
        EXPECT_EQ(error_reports(*svc_), (Reports{{"2031616", ""}}));
        EXPECT_EQ(dev_->run(c.check).status, 0);
        int configs = 0;
        for (const auto& l : svc_->log()) configs += l.query.rfind("rid=", 0) == 0;
        EXPECT_EQ(configs, 0);
        dev_->run("rm -f " + name + " /root/target");
    }
    dev_->run("umount /proc/sys/kernel/random/uuid");
    // A UUID source that yields nothing: a random name of another form.
    ASSERT_EQ(dev_->run("mount --bind /dev/null /proc/sys/kernel/random/uuid").status, 0);
    Outcome empty = run_program(*dev_, "corvane -r R -p 3");
    EXPECT_EQ(empty.records, std::vector<std::string>{kNothingToList}) << empty.r.err;
    expect_no_temp_config(*dev_);
    dev_->run("umount /proc/sys/kernel/random/uuid");
    // With the kernel's UUIDs back, the run goes through again.
    Outcome o = run_program(*dev_, "corvane -r R -p 3");
    EXPECT_EQ(o.records, std::vector<std::string>{kNothingToList}) << o.r.err;
    expect_no_temp_config(*dev_);
}

}  // namespace
