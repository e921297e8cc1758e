// Trust set-up of HTTPS transfers: a handle verified through the bundle
// index must reach the same verdict as libcurl loading the same bundle and
// directory itself, for every shape of chain, bundle and directory, and a
// bundle that changes must count from the next connection.
//
// Everything runs in one sandbox device: a small PKI made with the openssl
// command line, openssl s_server on loopback ports, and the driver beside
// it (trust_driver.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

using sandbox::Device;
using sandbox::Result;

// Roots A and A2 share a subject name (a renewed CA); B is only ever in a
// hashed directory; the intermediate is issued by A.
const char* const kPki = R"(set -e
mkdir -p /root/pki && cd /root/pki
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n' > ca.ext
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nauthorityKeyIdentifier=keyid:always\n' > leaf.ext
for n in rootA rootA2 rootB inter leaf1 leaf2 leaf3 leaf4; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $n.key 2>/dev/null
done
root() { openssl req -x509 -new -key $1.key -subj "$2" -days 30 -out $1.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -addext subjectKeyIdentifier=hash 2>/dev/null; }
sign() { openssl req -new -key $1.key -subj "$2" -out $1.csr 2>/dev/null
  openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -CAcreateserial -days 30 -extfile $4 -out $1.pem 2>/dev/null; }
root rootA "/CN=Trust Test Root A"
root rootA2 "/CN=Trust Test Root A"
root rootB "/CN=Trust Test Root B"
sign inter "/CN=Trust Test Intermediate" rootA ca.ext
sign leaf1 "/CN=localhost" inter leaf.ext
sign leaf2 "/CN=localhost" rootA leaf.ext
sign leaf3 "/CN=localhost" rootA2 leaf.ext
sign leaf4 "/CN=localhost" rootB leaf.ext
cp /etc/ssl/certs/ca-certificates.crt sys.pem
cat sys.pem rootA.pem > b_rootA.pem
cat sys.pem inter.pem rootA.pem > b_inter_rootA.pem
cat sys.pem inter.pem > b_inter.pem
cat sys.pem rootA2.pem rootA.pem > b_both.pem
openssl x509 -in rootA.pem -addtrust serverAuth -out rootA.trusted 2>/dev/null
cat sys.pem rootA.trusted > b_trusted.pem
sed 's/$/\r/' rootA.pem | cat sys.pem - > b_crlf.pem
{ echo '# local roots'; cat rootA.pem; echo 'between the blocks'; cat sys.pem; } > b_text.pem
{ cat sys.pem; echo '-----BEGIN CERTIFICATE-----'; openssl x509 -in rootA.pem -outform DER | head -c 300 | base64 -w 64
  echo '-----END CERTIFICATE-----'; cat rootA.pem; } > b_cut.pem
openssl x509 -in rootA.pem -outform DER > rootA.der
at=$(od -An -tx1 -v rootA.der | tr -s ' \n' '  ' | sed 's/^ //' | grep -bo '30 1e 17 0d' | head -1 | cut -d: -f1)
printf '\004' | dd of=rootA.der bs=1 seek=$(( at / 3 + 2 )) conv=notrunc 2>/dev/null
{ echo '-----BEGIN CERTIFICATE-----'; base64 -w 64 rootA.der; echo '-----END CERTIFICATE-----'; } > rootA.bad
! openssl x509 -in rootA.bad -noout 2>/dev/null
cat sys.pem rootA.bad > b_badroot.pem
echo 'not a certificate bundle' > b_garbage.pem
: > b_empty.pem
mkdir -p dirB && cp rootB.pem dirB/ && openssl rehash dirB
)";

struct Server {
    int port;
    const char* args;
};
// -www answers every GET with a status page.
const Server kServers[] = {
    {9001, "-cert leaf2.pem -key leaf2.key"},                         // issued by root A
    {9002, "-cert leaf1.pem -key leaf1.key -cert_chain inter.pem"},   // sends its intermediate
    {9003, "-cert leaf1.pem -key leaf1.key"},                         // leaves it out
    {9004, "-cert leaf3.pem -key leaf3.key"},                         // issued by root A2
    {9005, "-cert leaf4.pem -key leaf4.key"},                         // issued by root B
};

class TrustTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dev_ = std::make_unique<Device>();
        Result r = dev_->run(kPki);
        ready_ = r.status == 0;
        if (!ready_) {
            setup_error_ = "PKI: " + r.err;
            return;
        }
        for (const Server& s : kServers) {
            std::string p = std::to_string(s.port);
            r = dev_->run("cd /root/pki && { nohup openssl s_server -quiet -www -accept " + p + " " + s.args +
                          " >/dev/null 2>&1 & }; for i in $(seq 1 200); do ss -ltn | grep -q ':" + p +
                          " ' && exit 0; sleep 0.05; done; exit 1");
            if (r.status != 0) {
                ready_ = false;
                setup_error_ = "s_server on " + p + " did not listen";
                return;
            }
        }
    }
    static void TearDownTestSuite() { dev_.reset(); }
    void SetUp() override { ASSERT_TRUE(ready_) << setup_error_; }

    // The driver's output lines for the steps (each a list of words).
    static std::vector<std::string> drive(const std::vector<std::vector<std::string>>& steps) {
        std::string cmd = sandbox::shell_quote(TRUST_DRIVER);
        bool first = true;
        for (const auto& s : steps) {
            if (!first) cmd += " ';'";
            first = false;
            for (const auto& w : s) cmd += " " + sandbox::shell_quote(w);
        }
        Result r = dev_->run("cd /root/pki && " + cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    static std::string url(int port) { return "https://localhost:" + std::to_string(port) + "/"; }

    static std::unique_ptr<Device> dev_;
    static bool ready_;
    static std::string setup_error_;
};
std::unique_ptr<Device> TrustTest::dev_;
bool TrustTest::ready_ = false;
std::string TrustTest::setup_error_;

// CURLE_OK, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE.
constexpr int kOk = 0, kUntrusted = 60, kBadBundle = 77;

TEST_F(TrustTest, SameVerdictAsLibcurlLoadingTheBundle) {
    struct Case {
        const char* what;
        const char* bundle;
        const char* dir;
        int port;
        int expect;      // libcurl's code
        int ours = -1;   // where it differs
    };
    const Case cases[] = {
        {"root in the bundle", "b_rootA.pem", "-", 9001, kOk},
        {"root not in the bundle", "sys.pem", "-", 9001, kUntrusted},
        {"intermediate sent by the server", "b_rootA.pem", "-", 9002, kOk},
        {"intermediate and root from the bundle", "b_inter_rootA.pem", "-", 9003, kOk},
        {"intermediate alone trusted (partial chain)", "b_inter.pem", "-", 9003, kOk},
        {"intermediate missing", "b_rootA.pem", "-", 9003, kUntrusted},
        {"second certificate of a shared name", "b_both.pem", "-", 9004, kOk},
        {"first certificate of a shared name", "b_both.pem", "-", 9001, kOk},
        {"root only in the directory", "sys.pem", "dirB", 9005, kOk},
        {"root in neither", "sys.pem", "-", 9005, kUntrusted},
        {"missing bundle beside the directory", "none.pem", "dirB", 9005, kBadBundle},
        {"directory alone", "-", "dirB", 9005, kOk},
        {"neither bundle nor directory", "-", "-", 9001, kUntrusted},
        {"bundle with a trusted-certificate block", "b_trusted.pem", "-", 9001, kOk},
        {"bundle with CRLF line ends", "b_crlf.pem", "-", 9001, kOk},
        {"bundle with text between the blocks", "b_text.pem", "-", 9001, kOk},
        {"bundle that is not PEM", "b_garbage.pem", "-", 9001, kBadBundle},
        {"bundle with a certificate cut short", "b_cut.pem", "-", 9001, kBadBundle},
        // Well formed but not decodable (its validity is not a time):
        // libcurl refuses the whole bundle, here only a chain that needs
        // the certificate fails, and as untrusted.
        {"bundle whose needed root does not decode", "b_badroot.pem", "-", 9001, kBadBundle, kUntrusted},
        {"empty bundle", "b_empty.pem", "-", 9001, kBadBundle},
    };
    std::vector<std::vector<std::string>> steps;
    for (const Case& c : cases) {
        steps.push_back({"libcurl", c.bundle, c.dir, url(c.port)});
        steps.push_back({"ours", c.bundle, c.dir, url(c.port)});
    }
    std::vector<std::string> out = drive(steps);
    ASSERT_EQ(out.size(), steps.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(out[2 * i], "libcurl " + std::to_string(c.expect)) << c.what;
        EXPECT_EQ(out[2 * i + 1], "ours " + std::to_string(c.ours < 0 ? c.expect : c.ours)) << c.what;
    }
}

TEST_F(TrustTest, BundleIsReadOnceAndAgainWhenItChanges) {
    const std::string live = "/root/pki/live.pem";
    std::vector<std::string> out = drive({
        {"put", "sys.pem", live},
        {"ours", live, "-", url(9001)},
        {"ours", live, "-", url(9001)},
        {"counts"},
        {"put", "b_rootA.pem", live},  // replaced: a new file under the name
        {"ours", live, "-", url(9001)},
        {"ours", live, "-", url(9002)},
        {"ours", live, "-", url(9001)},
        {"counts"},
        {"rewrite", "sys.pem", live},  // written into in place
        {"ours", live, "-", url(9001)},
        {"counts"},
    });
    // Three states of the bundle, three reads; a certificate is decoded only
    // for a chain that needs it, never the whole bundle, and the third
    // connection resumes the first one's session (nothing to check again).
    // Under the rewritten bundle no earlier session is resumed: root A is
    // gone, and the connection fails.
    EXPECT_EQ(out, (std::vector<std::string>{"ours 60", "ours 60", "counts 1 0", "ours 0", "ours 0", "ours 0",
                                             "counts 2 2", "ours 60", "counts 3 2"}));
}

}  // namespace
