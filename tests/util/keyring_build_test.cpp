// The build reads the update-config keyring through cmake/keyring.cmake and
// stops on anything but PEM public keys that are each RSA-2048: a device
// built with another key could check no 256-byte signature with it.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/kit.h"

namespace {

using kit::sh;
using kit::shell_quote;

TEST(KeyringBuild, TakesOnlyRsa2048PublicKeys) {
    kit::TempDir dir;
    auto gen = [&](const std::string& name, const std::string& opts) {
        ASSERT_EQ(sh("openssl genpkey " + opts + " -out " + shell_quote(dir / (name + ".key")) +
                     " 2>/dev/null && openssl pkey -in " + shell_quote(dir / (name + ".key")) +
                     " -pubout -out " + shell_quote(dir / (name + ".pub")))
                      .status,
                  0);
    };
    gen("a", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    gen("b", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    gen("small", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    gen("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    auto pub = [&](const char* n) { return kit::slurp(dir / (std::string(n) + ".pub")); };
    struct {
        const char* what;
        std::string text;
        bool taken;
    } cases[] = {
        {"one key", pub("a"), true},
        {"two keys", pub("a") + pub("b"), true},
        {"two keys, blank lines between", pub("a") + "\n\n" + pub("b") + "\n", true},
        {"a 1024-bit RSA key among them", pub("a") + pub("small"), false},
        {"an EC key", pub("ec"), false},
        {"a private key", kit::slurp(dir / "a.key"), false},
        {"stray text after the keys", pub("a") + "and more\n", false},
        {"a block that is no key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        kit::spit(dir / "ring.pem", c.text);
        auto r = sh("cd " + shell_quote(dir / ".") + " && cmake -DKEYRING=" + shell_quote(dir / "ring.pem") +
                    " -P " + shell_quote(std::string(CORVANE_SOURCE_DIR) + "/cmake/keyring.cmake") + " 2>&1");
        EXPECT_EQ(r.status == 0, c.taken) << c.what << ": " << r.out;
    }
}

}  // namespace
