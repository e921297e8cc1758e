// A signed update-config with any one byte changed, in the document or in
// the signature, must never pass. At each of 2,000 positions spread over the
// whole file: in `make test`, one bit flipped and the byte replaced by
// another value (the bit and the value vary from position to position, so
// every bit and every XOR pattern occurs); built as tamper_sweep_slowtest
// (TAMPER_EVERY_VALUE, `make slow-test`), every one of the 255 other values,
// in shards that ctest runs side by side.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/messages.h"
#include "runtime/state.h"
#include "sandbox/kit.h"
#include "service/verify.h"

namespace {

using kit::sh;
using kit::shell_quote;

constexpr size_t kPositions = 2000;

// A document shaped like a published update-config, long enough that the
// 2,000 positions are nearly every byte of the signed file.
std::string document() {
    std::string pkgs;
    for (int i = 0; i < 6; ++i) {
        std::string n = "pkg" + std::to_string(i);
        if (i) pkgs += ",";
        pkgs += R"({"packageName":")" + n + R"(","version":"1.)" + std::to_string(i) +
                R"(-2","depends":["libfoo"],"url":"https://update.corvane.invalid/pool/)" + n + "_1." +
                std::to_string(i) +
                R"(-2_arm64.deb","sign":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
                R"("size":"10240","dlkey":"OT46PzsuPTwjPjQ=","reboot":0,"installSpace":"40K"})";
    }
    return R"({"packages":[)" + pkgs +
           R"(],"branchId":3,"kernel":{"packageName":"linux-image","version":"6.1.99#1",)"
           R"("url":"https://update.corvane.invalid/pool/linux-image-6.1.99_arm64.deb",)"
           R"("sign":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae","size":"30M"},)"
           R"("preupdate":{"url":"https://update.corvane.invalid/scripts/pre.sh",)"
           R"("sign":"fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9"}})";
}

// The signed file is made by the first test that needs it, so that a
// signing that fails fails that test with its reason.
class TamperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(CORVANE_DEV_PRIVKEY).empty()) GTEST_SKIP() << "built with a maker's key";
        if (signed_.empty()) {
            dir_.emplace();
            std::string doc = document(), in = *dir_ / "doc", sig = *dir_ / "sig";
            kit::spit(in, doc);
            ASSERT_EQ(sh("openssl dgst -sha256 -sign " + shell_quote(CORVANE_DEV_PRIVKEY) + " -out " +
                         shell_quote(sig) + " " + shell_quote(in))
                          .status,
                      0);
            signed_ = doc + kit::slurp(sig);
        }
        g_no_verify = false;
    }

public:
    static int verify(const std::string& file) {
        std::string p = *dir_ / "update-config";
        kit::spit(p, file);
        return verify_update_config_file(p.c_str());
    }

protected:
    static inline std::optional<kit::TempDir> dir_;
    static inline std::string signed_;
};

// Every change at the positions given; the first that passes is named.
void expect_refused(const std::string& good, size_t first, size_t step, bool every_value) {
    size_t passed = 0;
    std::string first_pass;
    for (size_t i = first; i < kPositions; i += step) {
        size_t pos = i * good.size() / kPositions;
        std::vector<int> deltas;
        if (every_value) {
            for (int d = 1; d < 256; ++d) deltas.push_back(d);
        } else {
            deltas = {1 << (i % 8), static_cast<int>(i % 255) + 1};
        }
        for (int delta : deltas) {
            std::string bad = good;
            bad[pos] = static_cast<char>(bad[pos] ^ delta);
            if (TamperTest::verify(bad) != static_cast<int>(kErrConfig) && !passed++)
                first_pass = "byte " + std::to_string(pos) + " xor " + std::to_string(delta) +
                             (pos >= good.size() - 256 ? " (signature)" : " (document)");
        }
    }
    EXPECT_EQ(passed, 0u) << "first: " << first_pass;
}

#ifndef TAMPER_EVERY_VALUE
TEST_F(TamperTest, EveryChangedByteIsRefused) {
    ASSERT_GE(signed_.size(), kPositions);
    // The unchanged file passes, so a refusal below is the change's doing.
    ASSERT_EQ(verify(signed_), 0);
    expect_refused(signed_, 0, 1, false);
}
#else
constexpr size_t kShards = 16;

class TamperSweep : public TamperTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(TamperSweep, EveryOtherValueIsRefused) {
    ASSERT_GE(signed_.size(), kPositions);
    ASSERT_EQ(verify(signed_), 0);
    expect_refused(signed_, GetParam(), kShards, true);
}

INSTANTIATE_TEST_SUITE_P(Shards, TamperSweep, ::testing::Range<size_t>(0, kShards));
#endif

}  // namespace
