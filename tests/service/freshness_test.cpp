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

// The records are compared as whole texts, so the order of the fields counts: a successful check
// and a successful update hold the same fields in a different order. The request id "R" is the one
// that run() passes with -r.
const std::string kRefused = R"({"errno":2031620,"result":"fail","reqid":"R"})";
const std::string kCheckOk = R"({"reqid":"R","result":"succ"})";
const std::string kUpdateOk = R"({"result":"succ","reqid":"R"})";
// Repair mode got past the fetch: the document simply has no "fixapt".
const std::string kRepairOk = R"({"packageName":"fixapt","errno":2031620,"result":"fail","reqid":"R"})";
// The errno differs from the one in kRefused, which lets a test tell a download that failed from a
// document that arrived and was turned down.
const std::string kDownloadFailed = R"({"errno":2031616,"result":"fail","reqid":"R"})";

// The base URLs under which serials are stored. A run without -T or -H uses P, -T uses T, and -H
// uses H even when -T is given with it.
const std::string P = settings::kProdUrl, T = settings::kTestUrl, H = settings::kHotfixUrl;

// One line of the serial store: the serial, a space, the base URL and a newline, so line(7, P) is
// "7 " followed by P and the line end.
std::string line(unsigned long long serial, const std::string& url) {
    return std::to_string(serial) + " " + url + "\n";
}

// What one run of the program left behind. The status of -1 and the empty texts are what a test
// sees if nothing was filled in.
struct Outcome {
    int status = -1;
    std::string last;  // the last record
    std::string err;
};

Outcome run(Device& dev, const std::string& flags) {
    Outcome o;
    // Records go to descriptor 3 and from there to a file, which keeps them apart from the log on
    // standard error. The old file is removed first, so a run that never gets to write cannot pass
    // with the records of the run before.
    Result r = dev.run("rm -f /var/log/records; corvane -r R -p 3 " + flags + " 3>/var/log/records");
    o.status = r.status;
    o.err = r.err;
    records::Decoded d = records::decode(dev.read("/var/log/records"));
    // Earlier records are dropped, since the tests judge a run by its final one. If the records do
    // not decode or there are none, the text stays empty and matches no expected record.
    if (d.ok && !d.texts.empty()) o.last = d.texts.back();
    return o;
}

// The store's lines, in any order (concurrent writers append in any order).
std::multiset<std::string> lines_of(const std::string& text) {
    // A multiset and not a set, so that a line written twice makes the comparison fail.
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
}

// Repository, device and service are static and shared by the tests of this suite, so whatever a
// run leaves on the device would reach the next test. SetUp therefore calls forget(), and the
// table test calls it again before each row. The raw pointers only borrow from world_, which owns
// the three objects.
class Freshness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.ensure(kit::Recipe().fill([](Repo& repo) {
            // A key no device trusts.
            outsider_ = repo.dir() + "/.outsider.pem";
            // The key is made anew with openssl, so it cannot be in the keyring built into the
            // program. A failure throws, because without this key the row for an unknown signer
            // would test nothing.
            if (kit::sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                        shell_quote(outsider_) + " 2>/dev/null")
                    .status != 0)
                throw std::runtime_error("cannot make the outsider's key");
            kit::must(repo.publish("{}"), "publish");
        })));
        repo_ = world_.repo.get();
        dev_ = world_.dev.get();
        svc_ = world_.svc.get();
        // Has to come after the pointers are set, because it works through dev_.
        forget();
    }
    static void TearDownTestSuite() { world_.stop(); }

    // A device that has accepted nothing yet.
    static void forget() { dev_->run(std::string("rm -rf ") + settings::kStateDir + " /root/theirs"); }
    // A store that does not exist reads as "", the same value the table uses for "none", so a row
    // can expect no store without a separate check.
    static std::string store() {
        return dev_->exists(settings::kSerialStore) ? dev_->read(settings::kSerialStore) : "";
    }
    // Sets up a store the program accepts: a directory with mode 0700 and a file with mode 0600.
    // Rows that need a store it must not accept change the owner or mode afterwards through their
    // plant line.
    static void plant_store(const std::string& text) {
        dev_->run(std::string("mkdir -p -m 0700 ") + settings::kStateDir);
        dev_->write(settings::kSerialStore, text, 0600);
    }
    // Signs and publishes a document exactly as given, without the publisher's defaults, so it can
    // lack a serial or hold a malformed one. An empty key selects the keyring's first key. The
    // service must be synced after publishing, before the next run fetches.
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

// Each row prepares the store, serves one document, runs the program once and then compares the
// last record, the exit status, the whole text of the store and, where given, a log line and a
// shell check. Refusals are tried in check, update and repair mode, because all three have to stop
// at the same point.
TEST_F(Freshness, Table) {
    // Read once for all rows. The expiry times lie 7200 and 1800 seconds back, one clearly outside
    // the tolerance and one clearly inside, so the time the rows take does not change their
    // outcome.
    const long long now = static_cast<long long>(time(nullptr));
    const std::string expired = R"({"expires":)" + std::to_string(now - 7200) + R"(,"packages":[]})";
    // Stands for a serial that is not known while the table is built: the publisher picks it when
    // the row runs, and the comparison then puts the real store line in its place.
    const std::string kPublished = "<published>";
    // A row's fields are used in the order store, plant, document, run, check. The rows name their
    // fields, which must follow the order of declaration here; fields left out take the defaults
    // below.
    struct Case {
        const char* name;
        std::string store;  // planted before the run; "" none
        std::string doc;    // hand-made document; "" published from "{}" with the publisher's defaults
        std::string flags;
        std::string expect;       // last record
        // Compared as a whole, so it also proves that lines for other base URLs and lines that do
        // not parse are kept.
        std::string store_after;  // the store's text after the run ("" none)
        std::string log = "";     // a line the run logs
        // Zero means the count is not checked, not that the line must be absent.
        int log_times = 0;        // how often it logs it, when that matters
        std::string key = "";     // the document's signing key; "" the keyring's first
        // Runs after the store is planted because it often changes that very file, for example its
        // owner, or notes its inode for the check to compare.
        std::string plant = "";   // shell line run before, after the store is planted
        std::string check = "";   // shell line that must succeed after the run
    };
    const std::string dir = settings::kStateDir, file = settings::kSerialStore;
    // Where a planted store must not be trusted, it holds serial 999999 while the document has
    // 100: had the store been believed, the run would be refused, so success shows that it was
    // ignored. The link row also checks that the link's target kept its text, which means the link
    // was replaced and not written through. With equal serials the text cannot show a rewrite, so
    // the inode is compared. With -n a lower serial is accepted, yet the stored 200 must not drop
    // to 100.
    const std::vector<Case> cases = {
        {.name = "fresh from the publisher",
         .store = "",
         .doc = "",
         .flags = "",
         .expect = kCheckOk,
         .store_after = kPublished,
         .log = "no serial store",
         .log_times = 1},
        {.name = "fresh from the publisher, update",
         .store = "",
         .doc = "",
         .flags = "-u -L",
         .expect = kUpdateOk,
         .store_after = kPublished},
        {.name = "expired, check",
         .store = "",
         .doc = expired,
         .flags = "",
         .expect = kRefused,
         .store_after = "",
         .log = "expired at " + std::to_string(now - 7200)},
        {.name = "expired, update",
         .store = "",
         .doc = expired,
         .flags = "-u",
         .expect = kRefused,
         .store_after = "",
         .log = "expired at"},
        {.name = "expired, repair",
         .store = "",
         .doc = expired,
         .flags = "-f",
         .expect = kRefused,
         .store_after = "",
         .log = "expired at"},
        {.name = "expired, verification off",
         .store = "",
         .doc = expired,
         .flags = "-n",
         .expect = kCheckOk,
         .store_after = ""},
        {.name = "expired within the tolerance",
         .store = "",
         .doc = R"({"expires":)" + std::to_string(now - 1800) + R"(,"serial":7})",
         .flags = "",
         .expect = kCheckOk,
         .store_after = line(7, P)},
        {.name = "a lower serial after a higher one",
         .store = line(200, P),
         .doc = R"({"serial":100})",
         .flags = "",
         .expect = kRefused,
         .store_after = line(200, P),
         .log = "serial 100 is below 200"},
        {.name = "a lower serial, update",
         .store = line(200, P),
         .doc = R"({"serial":100})",
         .flags = "-u",
         .expect = kRefused,
         .store_after = line(200, P)},
        {.name = "a lower serial, repair",
         .store = line(200, P),
         .doc = R"({"serial":100})",
         .flags = "-f",
         .expect = kRefused,
         .store_after = line(200, P)},
        {.name = "a lower serial, verification off",
         .store = line(200, P),
         .doc = R"({"serial":100})",
         .flags = "-n",
         .expect = kCheckOk,
         .store_after = line(200, P)},
        {.name = "an equal serial is taken and writes nothing",
         .store = line(200, P),
         .doc = R"({"serial":200})",
         .flags = "-u -L",
         .expect = kUpdateOk,
         .store_after = line(200, P),
         .log = "",
         .key = "",
         .plant = "stat -c %i " + file + " > /root/inode",
         .check = "test \"$(stat -c %i " + file + ")\" = \"$(cat /root/inode)\""},
        {.name = "a higher serial is kept, other lines stay",
         .store = line(200, P) + line(5, T),
         .doc = R"({"serial":300})",
         .flags = "-f",
         .expect = kRepairOk,
         .store_after = line(300, P) + line(5, T)},
        {.name = "no serial after one was seen",
         .store = line(200, P),
         .doc = R"({"packages":[]})",
         .flags = "",
         .expect = kRefused,
         .store_after = line(200, P),
         .log = "has no serial, and serial 200 was accepted from " + P},
        {.name = "no serial on a fresh device",
         .store = "",
         .doc = R"({"packages":[]})",
         .flags = "-u -L",
         .expect = kUpdateOk,
         .store_after = ""},
        {.name = "-T keeps its own",
         .store = line(200, P),
         .doc = R"({"serial":100})",
         .flags = "-T",
         .expect = kCheckOk,
         .store_after = line(200, P) + line(100, T)},
        {.name = "-H keeps its own",
         .store = line(200, T),
         .doc = R"({"serial":100})",
         .flags = "-H -T",
         .expect = kCheckOk,
         .store_after = line(200, T) + line(100, H)},
        {.name = "-T refuses below its own",
         .store = line(200, T),
         .doc = R"({"serial":100})",
         .flags = "-T",
         .expect = kRefused,
         .store_after = line(200, T)},
        {.name = "a serial that is a text",
         .store = "",
         .doc = R"({"serial":"5"})",
         .flags = "",
         .expect = kRefused,
         .store_after = "",
         .log = "\"serial\" is not an unsigned integer"},
        {.name = "a serial with a fraction",
         .store = "",
         .doc = R"({"serial":1.5})",
         .flags = "-u",
         .expect = kRefused,
         .store_after = ""},
        {.name = "a serial past 64 bits",
         .store = "",
         .doc = R"({"serial":18446744073709551616})",
         .flags = "",
         .expect = kRefused,
         .store_after = ""},
        {.name = "an expiry below zero",
         .store = "",
         .doc = R"({"expires":-1})",
         .flags = "-f",
         .expect = kRefused,
         .store_after = "",
         .log = "\"expires\" is not an unsigned integer"},
        {.name = "the largest serial",
         .store = "",
         .doc = R"({"serial":18446744073709551615})",
         .flags = "",
         .expect = kCheckOk,
         .store_after = line(18446744073709551615ull, P)},
        {.name = "a store planted as a link is not trusted, and replaced",
         .store = "",
         .doc = R"({"serial":100})",
         .flags = "",
         .expect = kCheckOk,
         .store_after = line(100, P),
         .log = "",
         .key = "",
         .plant = "mkdir -p -m 0700 " + dir + " && echo '999999 " + P +
                  "' > /root/theirs && ln -s /root/theirs " + file,
         .check = "test ! -L " + file + " && test \"$(cat /root/theirs)\" = '999999 " + P + "'"},
        {.name = "a store of another user is not trusted, and replaced",
         .store = line(999999, P),
         .doc = R"({"serial":100})",
         .flags = "",
         .expect = kCheckOk,
         .store_after = line(100, P),
         .log = "not trusted",
         .key = "",
         .plant = "chown nobody " + file,
         .check = "test \"$(stat -c %U " + file + ")\" = root"},
        {.name = "a directory of another user is not used, and replaced",
         .store = line(999999, P),
         .doc = R"({"serial":100})",
         .flags = "",
         .expect = kCheckOk,
         .store_after = line(100, P),
         .log = "not root's own directory",
         .key = "",
         .plant = "chown nobody " + dir,
         .check = "test \"$(stat -c %U:%a " + dir + ")\" = root:700"},
        {.name = "a directory others may read is not used, and replaced",
         .store = line(999999, P),
         .doc = R"({"serial":100})",
         .flags = "",
         .expect = kCheckOk,
         .store_after = line(100, P),
         .log = "",
         .key = "",
         .plant = "chmod 0755 " + dir,
         .check = "test \"$(stat -c %U:%a " + dir + ")\" = root:700"},
        {.name = "a line that does not parse is passed over",
         .store = "garbage\n" + line(200, P),
         .doc = R"({"serial":100})",
         .flags = "",
         .expect = kRefused,
         .store_after = "garbage\n" + line(200, P),
         .log = "line 'garbage' skipped"},
        {.name = "signed by the keyring's second key",
         .store = "",
         .doc = R"({"serial":100})",
         .flags = "",
         .expect = kCheckOk,
         .store_after = line(100, P),
         .log = "",
         .key = CORVANE_DEV_NEXT_PRIVKEY},
        {.name = "signed by a key outside the keyring",
         .store = "",
         .doc = R"({"serial":100})",
         .flags = "",
         .expect = kRefused,
         .store_after = "",
         .log = "",
         .key = outsider_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the rows independent: a serial accepted in one row would otherwise cause a refusal
        // in a later row with a lower one.
        forget();
        if (!c.store.empty()) plant_store(c.store);
        if (!c.plant.empty()) {
            ASSERT_EQ(dev_->run(c.plant).status, 0);
        }
        if (c.doc.empty()) {
            // Published anew for each such row, so the document carries the publisher's current
            // defaults.
            Result p = repo_->publish("{}");
            ASSERT_EQ(p.status, 0) << p.err;
            svc_->sync_repository();
        } else {
            serve_raw(c.doc, c.key);
        }
        Outcome o = run(*dev_, c.flags);
        EXPECT_EQ(o.last, c.expect) << o.err;
        // The exit status follows the result in the record. A repair that got past the fetch still
        // ends with 1, because its record reports the missing "fixapt" as a failure.
        EXPECT_EQ(o.status, c.expect == kCheckOk || c.expect == kUpdateOk ? 0 : 1);
        // The serial is read from the repository after publishing, since only then is it known
        // which one the publisher chose.
        std::string want =
            c.store_after == kPublished ? line(sandbox::published_serial(*repo_), P) : c.store_after;
        EXPECT_EQ(store(), want);
        if (!c.log.empty()) {
            EXPECT_NE(o.err.find(c.log), std::string::npos) << o.err;
        }
        if (c.log_times > 0) {
            int times = 0;
            // Moves on by one character after each hit until nothing more is found, so with
            // log_times at 1 a message logged twice gives 2 and fails.
            for (size_t at = o.err.find(c.log); at != std::string::npos; at = o.err.find(c.log, at + 1)) ++times;
            EXPECT_EQ(times, c.log_times) << o.err;
        }
        if (!c.check.empty()) {
            EXPECT_EQ(dev_->run(c.check).status, 0) << c.check;
        }
        // No temporary file may stay behind, whether the run was accepted or refused. grep ends
        // with status 1 when nothing matches, which is the good case here, so "|| true" covers it.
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
    // The port is taken from the test URL itself, so the program reaches the test's own server
    // without any change to its settings.
    ASSERT_TRUE(sandbox::url_host_port(T, host, port, tls));
    ASSERT_FALSE(tls);
    // One byte past the bound, the smallest size that has to be refused.
    const std::string over = std::to_string(settings::kConfigMaxBytes + 1);
    struct {
        const char* name;
        std::string mode, flags;
    } cases[] = {{"announced length", "announce", "-T"},
                 {"unknown length", "stream", "-T -u"},
                 {"unknown length, verification off", "stream", "-T -n"}};
    // Frees the port for the server started in each case; the service is started again after the
    // last one.
    svc_->stop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the server in the background and prints its process id, then waits for the file
        // it makes when ready. The file is removed first, because one left by the case before
        // would end the wait too early. The loop also ends if the server dies, and the last test
        // then gives a status other than 0 instead of a wait without end.
        Result srv =
            dev_->run("rm -f /run/oversize.ready; " + shell_quote(OVERSIZE_SERVER) + " " +
                      std::to_string(port) + " " + c.mode + " " + over +
                      " /run/oversize.ready >/dev/null 2>&1 & echo $!; "
                      "while [ ! -e /run/oversize.ready ] && kill -0 $! 2>/dev/null; do sleep 0.01; done; "
                      "test -e /run/oversize.ready");
        ASSERT_EQ(srv.status, 0);
        Outcome o = run(*dev_, c.flags);
        // The first line of the output is the process id printed at the start. The server has to
        // go so that the next case can use the same port.
        dev_->run("kill " + srv.out.substr(0, srv.out.find('\n')) + "; wait");
        EXPECT_EQ(o.last, kDownloadFailed) << o.err;
        EXPECT_EQ(o.status, 1);
        // The message names the bound, not the size of the body, which is unknown when the body is
        // streamed.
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
    // The store is not cleared between rounds. The first round starts without one and must create
    // three lines; the round with serial 20 finds them at 10 and must raise all three, and so on
    // up to 50.
    for (unsigned long long serial = 10; serial <= 50; serial += 10) {
        SCOPED_TRACE(serial);
        serve_raw(R"({"serial":)" + std::to_string(serial) + "}");
        // Ten runs at once: three checks for each of the three base URLs and one update, which
        // shares its URL with the plain checks. That gives both writers competing for the same
        // line and writers that must keep each other's lines. A bare "wait" returns 0 whatever the
        // runs return, so the outcome is judged by the store.
        Result r = dev_->run(
            "for i in 1 2 3; do corvane -p 1 >/dev/null 2>&1 & corvane -T -p 1 >/dev/null 2>&1 & "
            "corvane -H -p 1 >/dev/null 2>&1 & done; corvane -u -L -p 1 >/dev/null 2>&1 & wait");
        ASSERT_EQ(r.status, 0);
        // The whole store is compared: a lost line, a line still at the last round's serial and a
        // line written twice each make this fail.
        EXPECT_EQ(lines_of(store()), (std::multiset<std::string>{std::to_string(serial) + " " + P,
                                                                 std::to_string(serial) + " " + T,
                                                                 std::to_string(serial) + " " + H}));
    }
}

}  // namespace
