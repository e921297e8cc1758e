// Phased releases on both servers: corvane-service and the nginx site give
// the phased update-config to the same devices, chosen by nginx's
// split_clients over the mi value as sent; corvane-publish --share changes
// the share on the running servers; and a device that had the phased offer
// updates from the current release once the phase is withdrawn.
#include "phase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/kit.h"
#include "sandbox/reference_service.h"
#include "settings.h"

namespace {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Server;
using sandbox::Service;

std::string hex32(unsigned& seed) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        seed = seed * 1103515245u + 12345u;
        s += digits[(seed >> 16) & 15];
    }
    return s;
}

// A repository with a current release (app-a 2.0) and a phased one (app-a
// 2.1, a longer document, its serial above the current one's), both signed.
void publish_both(Repo& repo) {
    for (const char* v : {"1.0", "2.0", "2.1"})
        repo.add_deb("app-a", v, {{"usr/share/app-a/VERSION", std::string(v) + "\n"}});
    Result r = repo.publish(R"({"branchId":3,"packages":[{"file":"pool/app-a_2.0_all.deb"}]})");
    ASSERT_EQ(r.status, 0) << r.err;
    r = repo.publish(R"({"branchId":30000,"packages":[{"file":"pool/app-a_2.1_all.deb"}]})", "",
                     sandbox::kDevCdnKey,
                     {"--out", repo.dir() + "/update-config.phased", "--above", repo.update_config_path()});
    ASSERT_EQ(r.status, 0) << r.err;
}

struct Site {
    std::unique_ptr<Device> dev;
    std::unique_ptr<Service> svc;
};

Site start(Server server, Repo& repo) {
    Site s;
    s.dev = std::make_unique<Device>();
    sandbox::ServiceOptions o;
    o.server = server;
    o.repository = repo.dir();
    s.svc = std::make_unique<Service>(*s.dev, o);
    return s;
}

// For each id, whether the server answered its device query with the
// phased document (told apart by its size). One curl, one connection.
std::vector<bool> phased_answers(Device& dev, const std::vector<std::string>& ids, long long phased_size) {
    std::string config;
    for (const auto& id : ids)
        config += "url = \"http://127.0.0.1/?rid=1&kv=6.1&tv=unknown&mi=" + id +
                  "&arch=aarch64\"\noutput = \"/dev/null\"\n";
    dev.write("/tmp/ids.curl", config);
    Result r = dev.run("curl -s -K /tmp/ids.curl -w '%{http_code} %{size_download}\\n'");
    std::vector<bool> out;
    std::istringstream in(r.out);
    std::string code;
    long long size;
    while (in >> code >> size) {
        EXPECT_EQ(code, "200");
        out.push_back(size == phased_size);
    }
    EXPECT_EQ(out.size(), ids.size()) << r.err;
    return out;
}

using kit::file_size;

TEST(PhasedRelease, BothServersGiveTheSameDevicesTheSameGrowingShare) {
    Repo repo;
    publish_both(repo);
    const long long phased_size = file_size(repo.dir() + "/update-config.phased");
    ASSERT_NE(phased_size, file_size(repo.update_config_path()));
    Site ref = start(Server::reference, repo), site = start(Server::nginx, repo);

    unsigned seed = 28;
    std::vector<std::string> ids;
    for (int i = 0; i < 10000; ++i) ids.push_back(sandbox::machine_id(hex32(seed)));
    std::vector<bool> before(ids.size(), false);
    for (const char* share : {"10", "50", "100"}) {
        for (Site* s : {&ref, &site}) {
            Result r = s->svc->set_share(share);
            ASSERT_EQ(r.status, 0) << server_name(s->svc->server()) << ": " << r.err;
        }
        std::vector<bool> got = phased_answers(*ref.dev, ids, phased_size);
        ASSERT_EQ(got.size(), ids.size());
        // The site answers alike, and so does a second run.
        EXPECT_EQ(phased_answers(*site.dev, ids, phased_size), got) << share;
        EXPECT_EQ(phased_answers(*site.dev, ids, phased_size), got) << share;
        size_t n = 0, moved_back = 0, mismatched = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            n += got[i];
            moved_back += before[i] && !got[i];
            // corvane-service's own function, as the tests can call it.
            mismatched += got[i] != svc::in_share(ids[i], std::stoi(share) * 100);
        }
        double pct = 100.0 * static_cast<double>(n) / static_cast<double>(ids.size());
        EXPECT_NEAR(pct, std::stod(share), 2.0) << share;
        EXPECT_EQ(moved_back, 0u) << share;
        EXPECT_EQ(mismatched, 0u) << share;
        before = got;
    }
}

// The real program against the site: a device in the first 10% gets the
// phased offer; the phase is withdrawn; the device's next check and update
// runs take the current release.
TEST(PhasedRelease, AWithdrawnPhaseLeavesTheDeviceOnTheCurrentRelease) {
    Repo repo;
    publish_both(repo);
    Site site = start(Server::nginx, repo);
    unsigned seed = 7;
    std::string id32;
    do id32 = hex32(seed);
    while (!svc::in_share(sandbox::machine_id(id32), 1000));
    Device& dev = *site.dev;
    dev.write("/etc/device_id", id32 + "\n");
    dev.seed(repo.dir() + "/pool/app-a_1.0_all.deb", "/root/app-a_1.0_all.deb");
    ASSERT_EQ(dev.run("dpkg -i /root/app-a_1.0_all.deb >/dev/null").status, 0);

    ASSERT_EQ(site.svc->set_share("10").status, 0);
    Result check = dev.run("corvane -r R -p 3 3>&1 >/dev/null");
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("\"version\":\"2.1\""), std::string::npos) << check.out;

    ASSERT_EQ(site.svc->set_share("0").status, 0);
    check = dev.run("corvane -r R -p 3 3>&1 >/dev/null");
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("\"version\":\"2.0\""), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("\"version\":\"2.1\""), std::string::npos) << check.out;
    Result update = dev.run("corvane -u -r R -p 3 3>&1 >/dev/null");
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    EXPECT_EQ(kit::package(dev, "app-a").version, "2.0");

    // Every answer went through the site: the queries, the signed download,
    // and the speed reports passed on to the collector.
    std::set<std::string> verdicts;
    for (const auto& l : site.svc->log()) verdicts.insert(l.path + " " + l.verdict);
    EXPECT_TRUE(verdicts.count("/ config"));
    EXPECT_TRUE(verdicts.count("/pool/app-a_2.0_all.deb ok"));
    EXPECT_TRUE(verdicts.count("/report ok"));
    bool collected = false;
    for (const auto& l : site.svc->collector_log())
        collected = collected || (l.path == "/report" && l.verdict == "ok");
    EXPECT_TRUE(collected);
}

// Bad shares and paths are refused before anything is written.
TEST(PhasedRelease, BadSharesAreRefusedWithNothingWritten) {
    Device dev;
    const std::string bin = sandbox::shell_quote(CORVANE_BINARY_DIR "/tools/corvane-publish/corvane-publish");
    struct Case {
        const char* name;
        std::string args, message;
    } cases[] = {
        {"above 100", "--share 100.01 --split-clients /tmp/phase.conf",
         "--share must be a percentage of 0 to 100"},
        {"three decimals", "--share 1.234 --split-clients /tmp/phase.conf", "at most two decimals"},
        {"not a number", "--share ten --split-clients /tmp/phase.conf", "--share must be a percentage"},
        {"path out of the repository",
         "--share 5 --phased-config ../update-config --split-clients /tmp/phase.conf",
         "--phased-config must be"},
        {"a quote for nginx", "--share 5 --phased-config 'a\";b' --split-clients /tmp/phase.conf",
         "--phased-config must be"},
        {"reload without the block", "--share 5 --reload-nginx /etc/nginx.conf", "--reload-nginx needs"},
    };
    for (const auto& c : cases) {
        Result r = dev.run(bin + " " + c.args + " --phase-file /tmp/phase.json");
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(dev.exists("/tmp/phase.json")) << c.name;
        EXPECT_FALSE(dev.exists("/tmp/phase.conf")) << c.name;
    }
    // What a good share writes: the setting, with the phased serial and the
    // largest share it had, and nginx's block.
    Repo repo;
    publish_both(repo);
    dev.seed(repo.dir(), "/srv/r");
    const std::string share =
        bin + " --repo /srv/r --phase-file /tmp/phase.json --split-clients /tmp/phase.conf --share ";
    Result r = dev.run(share + "12.5");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string json = dev.read("/tmp/phase.json");
    EXPECT_EQ(json.rfind("{\"share\":12.50,\"updateConfig\":\"update-config.phased\",\"serial\":", 0), 0u)
        << json;
    EXPECT_NE(json.find(",\"maxShare\":12.50}\n"), std::string::npos) << json;
    EXPECT_NE(dev.read("/tmp/phase.conf").find("    12.50% \"update-config.phased\";\n    * \"\";\n"),
              std::string::npos);
    // Lowering it needs the key that publishes the current release again
    // above the phased serial; nothing changes without it.
    r = dev.run(share + "5");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lowering the share below 12.50% needs --key"), std::string::npos) << r.err;
    EXPECT_EQ(dev.read("/tmp/phase.json"), json);
    // A phased release not above the current one is refused.
    ASSERT_EQ(dev.run("cp /srv/r/update-config /srv/r/update-config.phased").status, 0);
    r = dev.run(share + "20");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not above"), std::string::npos) << r.err;
    EXPECT_EQ(dev.read("/tmp/phase.json"), json);
}

}  // namespace

namespace {

// A lower share set by hand while the current release is not above the
// phased one's serial: corvane-service keeps the phase it has, and nginx
// refuses the reload; both go on answering as before.
TEST(PhasedRelease, BothServersRefuseALowerShareUntilTheCurrentReleaseIsAbove) {
    Repo repo;
    publish_both(repo);
    const long long phased_size = file_size(repo.dir() + "/update-config.phased");
    // A device in 50% but not in 10%.
    unsigned seed = 3;
    std::string mi;
    do mi = sandbox::machine_id(hex32(seed));
    while (!svc::in_share(mi, 5000) || svc::in_share(mi, 1000));
    for (Server server : {Server::reference, Server::nginx}) {
        SCOPED_TRACE(server_name(server));
        Site s = start(server, repo);
        ASSERT_EQ(s.svc->set_share("50").status, 0);
        ASSERT_EQ(phased_answers(*s.dev, {mi}, phased_size), std::vector<bool>{true});
        std::string json = s.dev->read(Service::kPhaseFile);
        size_t at = json.find("\"share\":50.00");
        ASSERT_NE(at, std::string::npos) << json;
        json.replace(at, 13, "\"share\":10.00");
        s.dev->write(std::string(Service::kPhaseFile) + ".new", json);
        ASSERT_EQ(s.dev->run(std::string("mv ") + Service::kPhaseFile + ".new " + Service::kPhaseFile).status,
                  0);
        if (server == Server::nginx) {
            s.dev->write(
                std::string(Service::kSiteDir) + "/phase.conf",
                "split_clients \"${arg_mi}\" $corvane_phase {\n    10.00% \"update-config.phased\";\n"
                "    * \"\";\n}\n");
            s.dev->run("nginx -c " + std::string(Service::kSiteDir) + "/nginx.conf -s reload");
            // The reload is refused in the master, which says so in its log.
            Result r = s.dev->run(
                "i=0; while ! grep -q 'is not above the phased' " + std::string(Service::kSiteErrors) +
                " && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; grep -c 'is not above the "
                "phased' " +
                Service::kSiteErrors);
            EXPECT_EQ(r.status, 0) << s.dev->read(Service::kSiteErrors);
        }
        EXPECT_EQ(phased_answers(*s.dev, {mi}, phased_size), std::vector<bool>{true});
        if (server == Server::reference) {
            EXPECT_NE(s.dev->read(Service::kOutput).find("is not above the phased one's"), std::string::npos);
        }
    }
}

}  // namespace
