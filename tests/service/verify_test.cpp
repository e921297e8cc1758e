/*
 * Tests two integrity checks: one for an update document with a 256-byte signature appended, the
 * other for a file against a SHA-256 digest given in hex. Signatures and digests come from the
 * openssl and sha256sum commands, so the expected values don't depend on the code under test. A
 * test writes a file into its own temporary directory and calls the check. It then compares the
 * return code with what is left of the document, or with what was printed. Both checks obey the
 * global g_no_verify, which the fixture clears around each test.
 */
#include "service/verify.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/messages.h"
#include "runtime/state.h"
#include "sandbox/kit.h"

namespace {

using kit::sh;
using kit::shell_quote;

std::string fixture(const char* name) { return std::string(CORVANE_FIXTURES) + "/verify/" + name; }

class VerifyTest : public ::testing::Test {
protected:
    // The switch is a process-wide global, so a test that sets it would otherwise turn checking
    // off for the tests that run after it.
    void SetUp() override { g_no_verify = false; }
    void TearDown() override { g_no_verify = false; }

    // Signature of content made with the development private key (the
    // built-in public key's other half) by the openssl command line.
    std::string sign_dev(const std::string& content) {
        std::string doc = dir / "tosign", sig = dir / "sig";
        kit::spit(doc, content);
        auto r = sh("openssl dgst -sha256 -sign " + shell_quote(CORVANE_DEV_PRIVKEY) + " -out " +
                    shell_quote(sig) + " " + shell_quote(doc));
        EXPECT_EQ(r.status, 0);
        return kit::slurp(sig);
    }

    // A 2048-bit RSA key gives a 256-byte signature, the same length as the tail that is cut off.
    // The result is therefore a well-formed signature that fails only because the key is another
    // one.
    std::string sign_with_new_key(const std::string& content) {
        std::string key = dir / "other.key", doc = dir / "tosign", sig = dir / "sig";
        EXPECT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + shell_quote(key) +
                     " 2>/dev/null")
                      .status,
                  0);
        kit::spit(doc, content);
        EXPECT_EQ(sh("openssl dgst -sha256 -sign " + shell_quote(key) + " -out " + shell_quote(sig) + " " +
                     shell_quote(doc))
                      .status,
                  0);
        return kit::slurp(sig);
    }

    // Tests that call sign_dev must ask this first and skip when it is false, since openssl needs
    // the private key's path.
    static bool have_dev_key() { return std::string(CORVANE_DEV_PRIVKEY).size() > 0; }

    std::string put(const std::string& content) {
        std::string p = dir / "update-config";
        kit::spit(p, content);
        return p;
    }

    kit::TempDir dir;
};

TEST_F(VerifyTest, GoodSignatureLeavesBareDocument) {
    if (!have_dev_key()) GTEST_SKIP() << "built with a maker's key";
    std::string doc = kit::slurp(fixture("config.json"));
    // The signature follows the document's last byte as raw binary, with no separator, so only its
    // fixed length tells where the document ends.
    std::string p = put(doc + sign_dev(doc));
    EXPECT_EQ(verify_update_config_file(p.c_str()), 0);
    EXPECT_EQ(kit::slurp(p), doc);
}

TEST_F(VerifyTest, ChangedDocumentOrOtherKeyIsRefusedAndStillTruncated) {
    if (!have_dev_key()) GTEST_SKIP() << "built with a maker's key";
    std::string doc = kit::slurp(fixture("config.json"));
    std::string changed = doc;
    // Flips one bit and keeps the length, so the cut falls at the same place and only the
    // signature check can notice. The fixture must be longer than 20 bytes.
    changed[20] ^= 0x20;
    std::string p = put(changed + sign_dev(doc));
    EXPECT_EQ(verify_update_config_file(p.c_str()), static_cast<int>(kErrConfig));
    // A refused file ends up looking just like an accepted one, so the return code is the only
    // sign of refusal.
    EXPECT_EQ(kit::slurp(p), changed);

    // The call above has already cut the file, so it is written anew before the second check.
    p = put(doc + sign_with_new_key(doc));
    EXPECT_EQ(verify_update_config_file(p.c_str()), static_cast<int>(kErrConfig));
    EXPECT_EQ(kit::slurp(p), doc);
}

TEST_F(VerifyTest, ExactlySignatureSizedFileIsAnEmptyDocument) {
    if (!have_dev_key()) GTEST_SKIP() << "built with a maker's key";
    std::string p = put(sign_dev(""));
    EXPECT_EQ(verify_update_config_file(p.c_str()), 0);
    EXPECT_EQ(kit::slurp(p), "");
}

struct SizeCase {
    size_t size;
    bool no_verify;
    int result;
    size_t size_after;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in SizeCase's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.size << " bytes, checking " << (c.no_verify ? "off" : "on");
}

class VerifySizes : public VerifyTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(VerifySizes, TruncationAndResult) {
    const auto& c = GetParam();
    std::string content = kit::random_bytes(c.size, 99);
    std::string p = put(content);
    g_no_verify = c.no_verify;
    EXPECT_EQ(verify_update_config_file(p.c_str()), c.result);
    std::string after = kit::slurp(p);
    EXPECT_EQ(after.size(), c.size_after);
    // Comparing with the prefix shows that the bytes go from the end: of 1000 bytes the first 744
    // stay.
    EXPECT_EQ(after, content.substr(0, c.size_after));
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifySizes,
                         ::testing::Values(
                             // Too short: refused before the switch is looked at, left as it was.
                             SizeCase{255, false, static_cast<int>(kErrConfig), 255},
                             SizeCase{255, true, static_cast<int>(kErrConfig), 255},
                             SizeCase{0, true, static_cast<int>(kErrConfig), 0},
                             // All signature (random, so wrong while checking is on).
                             SizeCase{256, false, static_cast<int>(kErrConfig), 0}, SizeCase{256, true, 0, 0},
                             // An unsigned document loses its last 256 bytes either way.
                             SizeCase{1000, false, static_cast<int>(kErrConfig), 744},
                             SizeCase{1000, true, 0, 744}),
                         [](const ::testing::TestParamInfo<SizeCase>& i) {
                             // Test names must be unique, so two cases may not share both size and
                             // switch. The first two cases become 255_on and 255_off.
                             return std::to_string(i.param.size) + (i.param.no_verify ? "_off" : "_on");
                         });

TEST_F(VerifyTest, MissingConfigFileIsRefused) {
    EXPECT_EQ(verify_update_config_file((dir / "missing").c_str()), static_cast<int>(kErrConfig));
    // Switching the check off does not excuse a missing file here, unlike in verify_file.
    g_no_verify = true;
    EXPECT_EQ(verify_update_config_file((dir / "missing").c_str()), static_cast<int>(kErrConfig));
}

// verify_file

std::string sha256_hex_of(const std::string& path) {
    auto r = sh("sha256sum " + shell_quote(path));
    return r.out.substr(0, 64);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Writes numbered contents until the file's digest ends with suffix.
std::string file_whose_digest_ends_with(const kit::TempDir& dir, const std::string& suffix) {
    std::string p = dir / "package.deb";
    // There is no upper limit: two hex digits take about 256 tries on average, and each further
    // digit multiplies that by 16. The suffix must be lowercase hex, as sha256sum prints it, or
    // the loop does not end.
    for (int i = 0;; ++i) {
        kit::spit(p, "package body " + std::to_string(i));
        std::string d = sha256_hex_of(p);
        if (d.compare(64 - suffix.size(), suffix.size(), suffix) == 0) return p;
    }
}

struct FileRun {
    int result;
    std::string out;
};

// Captures standard output because a mismatch is reported there as well as in the result.
FileRun run_verify_file(const std::string& path, const std::string& sign) {
    ::testing::internal::CaptureStdout();
    int r = verify_file(path.c_str(), sign.c_str());
    return {r, ::testing::internal::GetCapturedStdout()};
}

std::string red_line(const std::string& path) {
    return "\n\x1b[0;31mverify_file failed: " + path + "\x1b[0m\n";
}

TEST_F(VerifyTest, FileDigestInAnyCase) {
    std::string p = dir / "package.deb";
    kit::spit(p, kit::random_bytes(20000, 5));
    std::string d = sha256_hex_of(p);
    std::string mixed = d;
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(toupper(mixed[i]));
    for (const std::string& sign : {d, upper(d), mixed}) {
        auto r = run_verify_file(p, sign);
        EXPECT_EQ(r.result, 0) << sign;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(VerifyTest, FileDigestLengths) {
    // A digest ending in "00": the shorter prefixes then decode to the
    // digest's bytes followed by zeros, and still must not pass.
    std::string p = file_whose_digest_ends_with(dir, "00");
    std::string d = sha256_hex_of(p);
    const struct {
        size_t len;
        int result;
    } cases[] = {
        {0, static_cast<int>(kErrConfig)},
        {15, static_cast<int>(kErrConfig)},
        {16, static_cast<int>(kErrDigest)},
        {62, static_cast<int>(kErrDigest)},
        {63, 0},  // 63 digits: the last low nibble is 0, as here
        {64, 0},
    };
    // Refusals for length (0 and 15) print nothing; the prefixes of 16 and 62 digits count as
    // mismatches and print the red line.
    for (const auto& c : cases) {
        auto r = run_verify_file(p, d.substr(0, c.len));
        EXPECT_EQ(r.result, c.result) << c.len;
        EXPECT_EQ(r.out, c.result == static_cast<int>(kErrDigest) ? red_line(p) : "") << c.len;
    }
    // 65 characters: refused on its length, the file is not looked at.
    auto r = run_verify_file(dir / "missing", d + "0");
    // Had the file been opened, the result would be kErrDigest, as for the missing file in
    // FileMismatchAndMissingFile.
    EXPECT_EQ(r.result, static_cast<int>(kErrConfig));
    EXPECT_EQ(r.out, "");
}

TEST_F(VerifyTest, SixtyThreeDigitsFailWhenLastNibbleIsNotZero) {
    std::string p = file_whose_digest_ends_with(dir, "f");
    std::string d = sha256_hex_of(p);
    // With the last digit gone its nibble counts as 0: a final byte of 3f would be compared as 30.
    EXPECT_EQ(run_verify_file(p, d.substr(0, 63)).result, static_cast<int>(kErrDigest));
}

TEST_F(VerifyTest, FileMismatchAndMissingFile) {
    std::string p = dir / "package.deb";
    kit::spit(p, "package body");
    std::string wrong = sha256_hex_of(p);
    // Swaps the first digit for a different one that is still hex, so the digest keeps its form
    // and fails only in the comparison.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    auto r = run_verify_file(p, wrong);
    EXPECT_EQ(r.result, static_cast<int>(kErrDigest));
    EXPECT_EQ(r.out, red_line(p));

    std::string missing = dir / "missing.deb";
    r = run_verify_file(missing, sha256_hex_of(p));
    // A file that can't be read gives the same code and line as a wrong digest.
    EXPECT_EQ(r.result, static_cast<int>(kErrDigest));
    EXPECT_EQ(r.out, red_line(missing));
}

TEST_F(VerifyTest, FileCheckSwitchedOff) {
    g_no_verify = true;
    // An empty, a non-hex and an overlong digest, each with a missing file, all pass: the switch
    // comes before any look at the arguments. verify_update_config_file differs, as it refuses a
    // short file first.
    for (const std::string& sign : {std::string(), std::string("zz"), std::string(70, 'a')}) {
        auto r = run_verify_file(dir / "missing.deb", sign);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
