#include "service/report.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "settings.h"

namespace {

// SHA-256 of text as lower-case hex, straight from OpenSSL.
std::string sha256_hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", md[i]);
        hex += b;
    }
    return hex;
}

TEST(ReportSign, IsShaOfIdTimeAndSalt) {
    const char* id = "0123456789abcdef0123456789abcdef5ac3e1f7";
    for (uint64_t ts : {0ull, 1700000000ull, 18446744073709551615ull}) {
        char out[65];
        generate_report_sign(id, ts, out);
        EXPECT_EQ(std::string(out),
                  sha256_hex(std::string(id) + "|" + std::to_string(ts) + "|" + settings::kReportSalt));
    }
}

TEST(ReportSign, LongIdIsCutToTheSignBuffer) {
    std::string id(600, 'x');
    char out[65];
    generate_report_sign(id.c_str(), 1, out);
    EXPECT_EQ(std::string(out), sha256_hex(id.substr(0, 511)));
}

}  // namespace
