// Trust of HTTPS transfers: peers are verified against the device's hashed
// CA directory alone, for the client's bare handles, its downloads and its
// report requests alike, and HTTPS fails closed when libcurl names no
// directory.
//
// Everything runs in one sandbox device: a small PKI made with the openssl
// command line, openssl s_server on loopback ports, the reference service
// for plain HTTP, and the driver beside them (system_trust_driver.cpp).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sandbox/reference_service.h"
#include "sandbox/sandbox.h"
#include "sandbox/world.h"

namespace {

using sandbox::Device;
using sandbox::Result;

// One root; an intermediate it issued; leaves for localhost from each, and
// one from the root that expired long ago.
const char* const kPki = R"(set -e
mkdir -p /root/pki/ca/newcerts && cd /root/pki
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n' > leaf.ext
for n in root inter leaf leafi expired; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $n.key 2>/dev/null
done
openssl req -x509 -new -key root.key -subj '/CN=Trust Test Root' -days 30 -out root.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
sign() { openssl req -new -key $1.key -subj "$2" -out $1.csr 2>/dev/null
  openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -CAcreateserial -days 30 -extfile $4 -out $1.pem 2>/dev/null; }
sign inter '/CN=Trust Test Intermediate' root ca.ext
sign leaf /CN=localhost root leaf.ext
sign leafi /CN=localhost inter leaf.ext
openssl req -new -key expired.key -subj /CN=localhost -out expired.csr 2>/dev/null
: > ca/index.txt; echo 01 > ca/serial
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=ca/index.txt\nnew_certs_dir=ca/newcerts\nserial=ca/serial\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > ca.cnf
openssl ca -batch -notext -config ca.cnf -cert root.pem -keyfile root.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile leaf.ext 2>/dev/null
cp /etc/ssl/certs/ca-certificates.crt sys.pem
)";

// -www answers every GET with a status page.
const struct {
    int port;
    const char* args;
} kServers[] = {
    {9001, "-www -cert leaf.pem -key leaf.key"},
    {9002, "-www -cert leafi.pem -key leafi.key -cert_chain inter.pem"},
    {9003, "-www -cert expired.pem -key expired.key"},
};

class SystemTrustTest : public ::testing::Test {
protected:
    // The service (plain HTTP on port 80), the test PKI and its TLS servers.
    void SetUp() override {
        ASSERT_TRUE(world_.ensure(kit::Recipe().started([](Device& dev, sandbox::Service&) {
            kit::must(dev.run(kPki), "PKI");
            for (const auto& s : kServers)
                if (!sandbox::start_s_server(dev, "/root/pki", s.args, s.port))
                    throw std::runtime_error("no s_server listening on " + std::to_string(s.port));
        })));
        dev_ = world_.dev.get();
    }
    static void TearDownTestSuite() { world_.stop(); }

    static kit::World world_;
    Device* dev_ = nullptr;
};
kit::World SystemTrustTest::world_;

// CURLE_OK, CURLE_UNSUPPORTED_PROTOCOL, CURLE_PEER_FAILED_VERIFICATION.
constexpr int kOk = 0, kRefused = 1, kUntrusted = 60;

TEST_F(SystemTrustTest, PeersAreVerifiedAgainstTheHashedDirectoryOnly) {
    enum Root { kLinked, kInBundleOnly, kFileWithoutLink, kLinkedNoBundle };
    struct Case {
        const char* what;
        Root root;
        const char* url;
        int expect;
        bool no_ca_dir = false;  // as if libcurl named no CA directory
    };
    const Case cases[] = {
        {.what = "root linked in the directory",
         .root = kLinked,
         .url = "https://localhost:9001/",
         .expect = kOk},
        {.what = "root only appended to the bundle",
         .root = kInBundleOnly,
         .url = "https://localhost:9001/",
         .expect = kUntrusted},
        {.what = "root file in the directory, no hash link",
         .root = kFileWithoutLink,
         .url = "https://localhost:9001/",
         .expect = kUntrusted},
        {.what = "bundle file missing",
         .root = kLinkedNoBundle,
         .url = "https://localhost:9001/",
         .expect = kOk},
        {.what = "wrong host name", .root = kLinked, .url = "https://127.0.0.1:9001/", .expect = kUntrusted},
        {.what = "expired server certificate",
         .root = kLinked,
         .url = "https://localhost:9003/",
         .expect = kUntrusted},
        {.what = "intermediate sent by the server",
         .root = kLinked,
         .url = "https://localhost:9002/",
         .expect = kOk},
        {.what = "no CA directory: HTTPS refused",
         .root = kLinked,
         .url = "https://localhost:9001/",
         .expect = kRefused,
         .no_ca_dir = true},
        {.what = "no CA directory: plain HTTP as before",
         .root = kLinked,
         .url = "http://127.0.0.1/",
         .expect = kOk,
         .no_ca_dir = true},
    };
    const std::string certs = sandbox::kCaDir;
    const std::string bundle = certs + "/ca-certificates.crt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string setup = "cd /root/pki && cp sys.pem " + bundle;
        if (c.root == kInBundleOnly) setup += " && cat root.pem >> " + bundle;
        if (c.root == kFileWithoutLink) setup += " && cp root.pem " + certs + "/trust-test-root.pem";
        if (c.root == kLinkedNoBundle) setup += " && rm " + bundle;
        Result r = dev_->run(setup);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string link;
        if (c.root == kLinked || c.root == kLinkedNoBundle)
            link = sandbox::link_ca(*dev_, "/root/pki/root.pem");

        r = dev_->run(sandbox::shell_quote(SYSTEM_TRUST_DRIVER) + " " + c.url +
                      (c.no_ca_dir ? " no-ca-dir" : ""));
        EXPECT_EQ(r.status, 0) << r.err;
        std::string want = "handle " + std::to_string(c.expect);
        // Downloads and report requests reach the same verdict.
        if (!c.no_ca_dir) {
            std::string rc = c.expect == kOk ? "0" : "-1";
            want += " download " + rc + " report " + rc;
        }
        EXPECT_EQ(r.out, want + "\n");
        // A transfer refused for want of a CA directory says so, and only
        // such a one.
        bool says = r.err.find("HTTPS refused: libcurl names no CA directory") != std::string::npos;
        EXPECT_EQ(says, c.expect == kRefused) << r.err;

        r = dev_->run("rm -f " + certs + "/trust-test-root.pem" + (link.empty() ? "" : " " + link));
        ASSERT_EQ(r.status, 0) << r.err;
    }
}

}  // namespace
