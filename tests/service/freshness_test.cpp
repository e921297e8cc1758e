// The update-config's freshness, against the real program in a device: its
// "expires" and "serial", the serial store under /var/lib/corvane, the
// download's size bound and the signing keyring. Documents are signed with
// the build's development keyring (two keys) and served by the reference
// service over HTTPS (production, hotfix) and HTTP (test).
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandbox/records.h"
#include "sandbox/reference_service.h"
#include "sandbox/sandbox.h"
#include "sandbox/world.h"
#include "settings.h"

namespace {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;
using sandbox::shell_quote;

const std::string kRefused = R"({"errno":2031620,"result":"fail","reqid":"R"})";
const std::string kCheckOk = R"({"reqid":"R","result":"succ"})";
const std::string kUpdateOk = R"({"result":"succ","reqid":"R"})";
// Repair mode got past the fetch: the document simply has no "fixapt".
const std::string kRepairOk = R"({"packageName":"fixapt","errno":2031620,"result":"fail","reqid":"R"})";
const std::string kDownloadFailed = R"({"errno":2031616,"result":"fail","reqid":"R"})";

const std::string P = settings::kProdUrl, T = settings::kTestUrl, H = settings::kHotfixUrl;

std::string line(unsigned long long serial, const std::string& url) {
    return std::to_string(serial) + " " + url + "\n";
}

struct Outcome {
    int status = -1;
    std::string last;  // the last record
    std::string err;
};

Outcome run(Device& dev, const std::string& flags) {
    Outcome o;
    Result r = dev.run("rm -f /var/log/records; corvane -r R -p 3 " + flags + " 3>/var/log/records");
    o.status = r.status;
    o.err = r.err;
    records::Decoded d = records::decode(dev.read("/var/log/records"));
    if (d.ok && !d.texts.empty()) o.last = d.texts.back();
    return o;
}

// The store's lines, in any order (concurrent writers append in any order).
std::multiset<std::string> lines_of(const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
}

class Freshness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.ensure(kit::Recipe().fill([](Repo& repo) {
            // A key no device trusts.
            outsider_ = repo.dir() + "/.outsider.pem";
            if (kit::sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                        shell_quote(outsider_) + " 2>/dev/null")
                    .status != 0)
                throw std::runtime_error("cannot make the outsider's key");
            kit::must(repo.publish("{}"), "publish");
        })));
        repo_ = world_.repo.get();
        dev_ = world_.dev.get();
        svc_ = world_.svc.get();
        forget();
    }
    static void TearDownTestSuite() { world_.stop(); }

    // A device that has accepted nothing yet.
    static void forget() { dev_->run(std::string("rm -rf ") + settings::kStateDir + " /root/theirs"); }
    static std::string store() {
        return dev_->exists(settings::kSerialStore) ? dev_->read(settings::kSerialStore) : "";
    }
    static void plant_store(const std::string& text) {
        dev_->run(std::string("mkdir -p -m 0700 ") + settings::kStateDir);
        dev_->write(settings::kSerialStore, text, 0600);
    }
    static void serve_raw(const std::string& doc, const std::string& key = "") {
        Result p = repo_->publish_raw(doc, key);
        ASSERT_EQ(p.status, 0) << p.err;
        svc_->sync_repository();
    }

    static kit::World world_;
    static Repo* repo_;
    static Device* dev_;
    static Service* svc_;
    static std::string outsider_;
};
kit::World Freshness::world_;
Repo* Freshness::repo_;
Device* Freshness::dev_;
Service* Freshness::svc_;
std::string Freshness::outsider_;

TEST_F(Freshness, Table) {
    const long long now = static_cast<long long>(time(nullptr));
    const std::string expired = R"({"expires":)" + std::to_string(now - 7200) + R"(,"packages":[]})";
    const std::string kPublished = "<published>";
    struct Case {
        const char* name;
        std::string store;  // planted before the run; "" none
        std::string doc;    // hand-made document; "" published from "{}" with the publisher's defaults
        std::string flags;
        std::string expect;       // last record
        std::string store_after;  // the store's text after the run ("" none)
        std::string log = "";     // a line the run logs
        std::string key = "";     // the document's signing key; "" the keyring's first
        std::string plant = "";   // shell line run before, after the store is planted
        std::string check = "";   // shell line that must succeed after the run
    };
    const std::string dir = settings::kStateDir, file = settings::kSerialStore;
    const std::vector<Case> cases = {
        {"fresh from the publisher", "", "", "", kCheckOk, kPublished},
        {"fresh from the publisher, update", "", "", "-u -L", kUpdateOk, kPublished},
        {"expired, check", "", expired, "", kRefused, "", "expired at " + std::to_string(now - 7200)},
        {"expired, update", "", expired, "-u", kRefused, "", "expired at"},
        {"expired, repair", "", expired, "-f", kRefused, "", "expired at"},
        {"expired, verification off", "", expired, "-n", kCheckOk, ""},
        {"expired within the tolerance", "",
         R"({"expires":)" + std::to_string(now - 1800) + R"(,"serial":7})", "", kCheckOk, line(7, P)},
        {"a lower serial after a higher one", line(200, P), R"({"serial":100})", "", kRefused, line(200, P),
         "serial 100 is below 200"},
        {"a lower serial, update", line(200, P), R"({"serial":100})", "-u", kRefused, line(200, P)},
        {"a lower serial, repair", line(200, P), R"({"serial":100})", "-f", kRefused, line(200, P)},
        {"a lower serial, verification off", line(200, P), R"({"serial":100})", "-n", kCheckOk, line(200, P)},
        {"an equal serial is taken and writes nothing", line(200, P), R"({"serial":200})", "-u -L", kUpdateOk,
         line(200, P), "", "", "stat -c %i " + file + " > /root/inode",
         "test \"$(stat -c %i " + file + ")\" = \"$(cat /root/inode)\""},
        {"a higher serial is kept, other lines stay", line(200, P) + line(5, T), R"({"serial":300})", "-f",
         kRepairOk, line(300, P) + line(5, T)},
        {"no serial after one was seen", line(200, P), R"({"packages":[]})", "", kRefused, line(200, P),
         "has no serial, and serial 200 was accepted from " + P},
        {"no serial on a fresh device", "", R"({"packages":[]})", "-u -L", kUpdateOk, ""},
        {"-T keeps its own", line(200, P), R"({"serial":100})", "-T", kCheckOk, line(200, P) + line(100, T)},
        {"-H keeps its own", line(200, T), R"({"serial":100})", "-H -T", kCheckOk,
         line(200, T) + line(100, H)},
        {"-T refuses below its own", line(200, T), R"({"serial":100})", "-T", kRefused, line(200, T)},
        {"a serial that is a text", "", R"({"serial":"5"})", "", kRefused, "",
         "\"serial\" is not an unsigned integer"},
        {"a serial with a fraction", "", R"({"serial":1.5})", "-u", kRefused, ""},
        {"a serial past 64 bits", "", R"({"serial":18446744073709551616})", "", kRefused, ""},
        {"an expiry below zero", "", R"({"expires":-1})", "-f", kRefused, "",
         "\"expires\" is not an unsigned integer"},
        {"the largest serial", "", R"({"serial":18446744073709551615})", "", kCheckOk,
         line(18446744073709551615ull, P)},
        {"a store planted as a link is not trusted, and replaced", "", R"({"serial":100})", "", kCheckOk,
         line(100, P), "", "",
         "mkdir -p -m 0700 " + dir + " && echo '999999 " + P + "' > /root/theirs && ln -s /root/theirs " +
             file,
         "test ! -L " + file + " && test \"$(cat /root/theirs)\" = '999999 " + P + "'"},
        {"a store of another user is not trusted, and replaced", line(999999, P), R"({"serial":100})", "",
         kCheckOk, line(100, P), "not trusted", "", "chown nobody " + file,
         "test \"$(stat -c %U " + file + ")\" = root"},
        {"a directory of another user is not used, and replaced", line(999999, P), R"({"serial":100})", "",
         kCheckOk, line(100, P), "not root's own directory", "", "chown nobody " + dir,
         "test \"$(stat -c %U:%a " + dir + ")\" = root:700"},
        {"a directory others may read is not used, and replaced", line(999999, P), R"({"serial":100})", "",
         kCheckOk, line(100, P), "", "", "chmod 0755 " + dir,
         "test \"$(stat -c %U:%a " + dir + ")\" = root:700"},
        {"a line that does not parse is passed over", "garbage\n" + line(200, P), R"({"serial":100})", "",
         kRefused, "garbage\n" + line(200, P), "line 'garbage' skipped"},
        {"signed by the keyring's second key", "", R"({"serial":100})", "", kCheckOk, line(100, P), "",
         CORVANE_DEV_NEXT_PRIVKEY},
        {"signed by a key outside the keyring", "", R"({"serial":100})", "", kRefused, "", "", outsider_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        if (!c.store.empty()) plant_store(c.store);
        if (!c.plant.empty()) {
            ASSERT_EQ(dev_->run(c.plant).status, 0);
        }
        if (c.doc.empty()) {
            Result p = repo_->publish("{}");
            ASSERT_EQ(p.status, 0) << p.err;
            svc_->sync_repository();
        } else {
            serve_raw(c.doc, c.key);
        }
        Outcome o = run(*dev_, c.flags);
        EXPECT_EQ(o.last, c.expect) << o.err;
        EXPECT_EQ(o.status, c.expect == kCheckOk || c.expect == kUpdateOk ? 0 : 1);
        std::string want =
            c.store_after == kPublished ? line(sandbox::published_serial(*repo_), P) : c.store_after;
        EXPECT_EQ(store(), want);
        if (!c.log.empty()) {
            EXPECT_NE(o.err.find(c.log), std::string::npos) << o.err;
        }
        if (!c.check.empty()) {
            EXPECT_EQ(dev_->run(c.check).status, 0) << c.check;
        }
        EXPECT_EQ(dev_->run("ls /var/tmp | grep '^update-' || true").out, "");
    }
}

// A body past the bound ends the run as a failed download and leaves no
// file: an announced length before its first byte (the server then sends
// nothing, so waiting for the body would hang until the low-speed time-out),
// a body of unknown length where it passes the bound. With verification off
// too. The test service's port is served by a server of the test's own.
TEST_F(Freshness, SizeBound) {
    std::string host;
    int port;
    bool tls;
    ASSERT_TRUE(sandbox::url_host_port(T, host, port, tls));
    ASSERT_FALSE(tls);
    const std::string over = std::to_string(settings::kConfigMaxBytes + 1);
    struct {
        const char* name;
        std::string mode, flags;
    } cases[] = {{"announced length", "announce", "-T"},
                 {"unknown length", "stream", "-T -u"},
                 {"unknown length, verification off", "stream", "-T -n"}};
    svc_->stop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result srv =
            dev_->run("rm -f /run/oversize.ready; " + shell_quote(OVERSIZE_SERVER) + " " +
                      std::to_string(port) + " " + c.mode + " " + over +
                      " /run/oversize.ready >/dev/null 2>&1 & echo $!; "
                      "while [ ! -e /run/oversize.ready ] && kill -0 $! 2>/dev/null; do sleep 0.01; done; "
                      "test -e /run/oversize.ready");
        ASSERT_EQ(srv.status, 0);
        Outcome o = run(*dev_, c.flags);
        dev_->run("kill " + srv.out.substr(0, srv.out.find('\n')) + "; wait");
        EXPECT_EQ(o.last, kDownloadFailed) << o.err;
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(
            o.err.find("update-config larger than " + std::to_string(settings::kConfigMaxBytes) + " bytes"),
            std::string::npos)
            << o.err;
        EXPECT_EQ(o.err.find("download of"), std::string::npos)
            << "libcurl's text, not the bound's: " << o.err;
        EXPECT_EQ(dev_->run("ls /var/tmp | grep '^update-' || true").out, "");
    }
    svc_->start();
}

// Check runs (no run lock) and an update run at once, on all three base
// URLs, round after round with a rising serial: each line of the store ends
// at the round's serial, and none is lost or lowered by a writer that read
// the store before another wrote it.
TEST_F(Freshness, RunsAtOnceNeverLowerTheStore) {
    for (unsigned long long serial = 10; serial <= 50; serial += 10) {
        SCOPED_TRACE(serial);
        serve_raw(R"({"serial":)" + std::to_string(serial) + "}");
        Result r = dev_->run(
            "for i in 1 2 3; do corvane -p 1 >/dev/null 2>&1 & corvane -T -p 1 >/dev/null 2>&1 & "
            "corvane -H -p 1 >/dev/null 2>&1 & done; corvane -u -L -p 1 >/dev/null 2>&1 & wait");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(lines_of(store()), (std::multiset<std::string>{std::to_string(serial) + " " + P,
                                                                 std::to_string(serial) + " " + T,
                                                                 std::to_string(serial) + " " + H}));
    }
}

}  // namespace
