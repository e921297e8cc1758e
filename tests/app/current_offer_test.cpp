// An update run whose update-config offers only what the device already has:
// it succeeds without asking the service for a single package,
// and leaves dpkg's database and the download folder as they were, whatever
// the order the entries come in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/world.h"

namespace {

kit::World world;

void fill(kit::Repo& repo) {
    repo.add_deb("app-a", "1.0", {{"usr/share/app-a/data", kit::noise(20000, 1)}});
    repo.add_deb("app-b", "1.0", {{"usr/share/app-b/data", kit::noise(20000, 2)}}, "Depends: app-a\n");
}

TEST(CurrentOffer, NothingIsFetchedOrInstalled) {
    ASSERT_TRUE(world.ensure(kit::Recipe().fill(fill).no_self_update()));
    kit::Device& dev = *world.dev;
    kit::Result in =
        kit::dpkg_install(dev, *world.repo, {kit::pool("app-a", "1.0"), kit::pool("app-b", "1.0")});
    ASSERT_EQ(in.status, 0) << in.err;
    const std::string status = dev.read("/var/lib/dpkg/status");
    struct Row {
        const char* what;
        std::string manifest;
    };
    const std::vector<Row> rows = {
        {"dependency order", R"({"packages":[{"file":"pool/app-a_1.0_all.deb"},)"
                             R"({"file":"pool/app-b_1.0_all.deb","depends":["app-a"]}]})"},
        {"reverse order", R"({"packages":[{"file":"pool/app-b_1.0_all.deb","depends":["app-a"]},)"
                          R"({"file":"pool/app-a_1.0_all.deb"}]})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(world.publish(row.manifest));
        world.svc->clear_log();
        kit::Outcome o = kit::run_program(dev, "corvane -u -r R -p 3");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.records, std::vector<std::string>{"{\"result\":\"succ\",\"reqid\":\"R\"}"}) << o.err;
        for (const auto& l : world.svc->log()) {
            EXPECT_NE(l.path.rfind("/pool/", 0), 0u) << l.raw;
        }
        EXPECT_EQ(dev.read("/var/lib/dpkg/status"), status);
        EXPECT_EQ(kit::package(dev, "app-a").text(), "1.0 install ok installed");
        EXPECT_EQ(kit::package(dev, "app-b").text(), "1.0 install ok installed");
        EXPECT_EQ(kit::leftovers(dev), "");
    }
}

}  // namespace
