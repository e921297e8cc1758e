/*
 * Checks the RSA signature functions against signatures made by the openssl command line, so two
 * separate paths have to agree. The suite set-up makes key pairs a and b once in a shared
 * temporary directory; a test then signs a file with sign, takes the public PEM text from pem and
 * hands both to verify. The expected results are 0 for a match, 1 for a signature that does not
 * fit, and -1 when the check cannot be made. Tests reuse fixed file names in the shared directory,
 * so they must run one after another within a process.
 */
#include <gtest/gtest.h>

#include <string>

#include "sandbox/kit.h"
#include "util/ez_openssl.h"

namespace {

using kit::sh;
using kit::shell_quote;

// Two key pairs made with the openssl command line for this test run; the
// signatures come from "openssl dgst -sha256 -sign".
class RsaVerify : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kit::TempDir;
        for (const char* name : {"a", "b"}) {
            std::string priv = *dir_ / (std::string(name) + ".key");
            std::string pub = *dir_ / (std::string(name) + ".pub");
            ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                         shell_quote(priv) + " 2>/dev/null")
                          .status,
                      0);
            ASSERT_EQ(
                sh("openssl pkey -in " + shell_quote(priv) + " -pubout -out " + shell_quote(pub)).status, 0);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string path(const std::string& name) { return *dir_ / name; }
    static std::string pem(const char* key) { return kit::slurp(path(std::string(key) + ".pub")); }

    // Signs the file with key a (or the given key) and returns the raw
    // signature.
    static std::string sign(const std::string& file, const char* key = "a") {
        // One fixed file name, overwritten by each call. The bytes are read back before returning,
        // so a test can hold a signature by a while it makes one by b.
        std::string out = path("sig");
        auto r = sh("openssl dgst -sha256 -sign " + shell_quote(path(std::string(key) + ".key")) + " -out " +
                    shell_quote(out) + " " + shell_quote(file));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used
        // in a function that returns a string.
        EXPECT_EQ(r.status, 0);
        return kit::slurp(out);
    }

    static int verify(const std::string& pem_text, const std::string& file, const std::string& sig) {
        // The length goes along separately because a raw signature may contain zero bytes.
        return rsa_verify(pem_text.c_str(), file.c_str(), reinterpret_cast<const unsigned char*>(sig.data()),
                          sig.size());
    }

    static std::string fixture(const char* name) { return std::string(CORVANE_FIXTURES) + "/rsa/" + name; }

    // Set only between SetUpTestSuite and TearDownTestSuite; path dereferences it, so path, pem
    // and sign work only in that span.
    static kit::TempDir* dir_;
};

kit::TempDir* RsaVerify::dir_ = nullptr;

TEST_F(RsaVerify, GoodSignatureOverFixtureDocuments) {
    for (const char* doc : {"config.json", "text.txt"}) {
        std::string sig = sign(fixture(doc));
        // An RSA signature is as long as the modulus: 2048 bits / 8 = 256 bytes.
        ASSERT_EQ(sig.size(), 256u);
        EXPECT_EQ(verify(pem("a"), fixture(doc), sig), 0) << doc;
    }
}

TEST_F(RsaVerify, KeyWithoutTrailingNewline) {
    // The built-in key is stored with no newline after its end marker.
    std::string text = pem("a");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The 294-byte DER key takes 392 Base64 characters in 7 lines; with 7 newlines, the
    // 26-character begin marker and its newline, and the 24-character end marker, that makes 450.
    EXPECT_EQ(text.size(), 450u);
    EXPECT_EQ(verify(text, fixture("config.json"), sign(fixture("config.json"))), 0);
}

TEST_F(RsaVerify, EmptyAndMultiChunkDocuments) {
    std::string empty = path("empty");
    kit::spit(empty, "");
    EXPECT_EQ(verify(pem("a"), empty, sign(empty)), 0);
    std::string big = path("big");
    // 12305 bytes: three full blocks of 4096 and a rest of 17, so a reader working in such blocks
    // has to handle a short last one.
    kit::spit(big, kit::random_bytes(3 * 4096 + 17, 1));
    EXPECT_EQ(verify(pem("a"), big, sign(big)), 0);
}

TEST_F(RsaVerify, ChangedDocumentIsRejected) {
    const std::string original = kit::slurp(fixture("config.json"));
    const std::string sig = sign(fixture("config.json"));
    std::string changed = original, longer = original + " ",
                shorter = original.substr(0, original.size() - 1);
    // Flips one bit and keeps the length, so only the content tells this case from the original.
    changed[10] ^= 0x01;
    for (const auto& [what, content] : {std::pair<const char*, std::string>{"one byte changed", changed},
                                        {"one byte more", longer},
                                        {"one byte less", shorter}}) {
        std::string doc = path("doc");
        kit::spit(doc, content);
        EXPECT_EQ(verify(pem("a"), doc, sig), 1) << what;
    }
}

TEST_F(RsaVerify, WrongSignatureIsRejected) {
    std::string doc = fixture("config.json");
    std::string sig = sign(doc);
    EXPECT_EQ(verify(pem("b"), doc, sig), 1) << "another key";
    EXPECT_EQ(verify(pem("a"), doc, sign(doc, "b")), 1) << "signed by another key";
    EXPECT_EQ(verify(pem("a"), doc, sig.substr(0, 255)), 1) << "255 bytes";
    // The first 256 bytes are still the good signature, so this passes only if the extra length
    // itself is refused.
    EXPECT_EQ(verify(pem("a"), doc, sig + '\0'), 1) << "257 bytes";
    EXPECT_EQ(verify(pem("a"), doc, ""), 1) << "empty";
    std::string flipped = sig;
    flipped[100] ^= 0x80;
    EXPECT_EQ(verify(pem("a"), doc, flipped), 1) << "one bit changed";
}

TEST_F(RsaVerify, CheckThatCannotBeMade) {
    std::string doc = fixture("config.json");
    std::string sig = sign(doc);
    EXPECT_EQ(verify(pem("a"), path("missing"), sig), -1) << "missing file";
    EXPECT_EQ(verify("", doc, sig), -1) << "empty PEM";
    EXPECT_EQ(verify("no key in this text", doc, sig), -1) << "plain text";
    EXPECT_EQ(verify("-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n", doc, sig), -1)
        << "PEM block without a key";
    // This is the very pair that signed the document, but in its private form, which does not
    // count as a public key.
    EXPECT_EQ(verify(kit::slurp(path("a.key")), doc, sig), -1) << "private key block";
}

// A keyring: any of its RSA-2048 keys may have signed; keys of another
// kind or size are passed over; a ring without a usable key is an error.
TEST_F(RsaVerify, KeyringTakesAnyOfItsKeys) {
    std::string ec = path("ec.pub"), small = path("small.pub");
    ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkey "
                 "-pubout -out " +
                 shell_quote(ec))
                  .status,
              0);
    ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkey "
                 "-pubout -out " +
                 shell_quote(small))
                  .status,
              0);
    const std::string doc = fixture("config.json");
    // Each case below checks this one signature by b, so the expected result depends on the ring
    // alone.
    const std::string by_b = sign(doc, "b");
    const std::string odd = kit::slurp(ec) + kit::slurp(small);
    auto ring = [&](const std::string& text, const std::string& sig) {
        return rsa_verify_keyring(text.c_str(), doc.c_str(),
                                  reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
    };
    struct {
        const char* what;
        std::string ring;
        int want;
    } cases[] = {
        {"second key of two", pem("a") + pem("b"), 0},
        {"first key of two", pem("b") + pem("a"), 0},
        {"after keys of another kind and size", odd + pem("b"), 0},
        {"not among the keys", pem("a"), 1},
        {"only keys of another kind and size", odd, -1},
        {"no key at all", "not a key", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ring(c.ring, by_b), c.want) << c.what;
    // The digest form gives the same answers.
    unsigned char md[32];
    // file_sha256 reports success as 1, unlike the verify functions, where 0 is success.
    ASSERT_EQ(file_sha256(doc.c_str(), md), 1);
    EXPECT_EQ(rsa_verify_digest_keyring((pem("a") + pem("b")).c_str(), md,
                                        reinterpret_cast<const unsigned char*>(by_b.data()), by_b.size()),
              0);
    // Key and signature fit each other here; the unreadable document alone makes the result -1
    // instead of 1.
    EXPECT_EQ(rsa_verify_keyring(pem("b").c_str(), path("missing").c_str(),
                                 reinterpret_cast<const unsigned char*>(by_b.data()), by_b.size()),
              -1);
}

}  // namespace
