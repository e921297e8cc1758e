#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sandbox/kit.h"
#include "util/ez_openssl.h"

namespace {

// Sizes around the block (64) and read-buffer (8192) boundaries.
const size_t kSizes[] = {0, 1, 55, 56, 64, 8191, 8192, 8193, 100000};

std::string tool_digest(const char* tool, const std::string& path) {
    auto r = kit::sh(std::string(tool) + " " + kit::shell_quote(path));
    if (r.status != 0) return "tool failed";
    return r.out.substr(0, r.out.find(' '));
}

TEST(Digest, BuffersAndFilesMatchCoreutils) {
    kit::TempDir dir;
    for (size_t size : kSizes) {
        std::string data = kit::random_bytes(size, static_cast<unsigned>(size + 7));
        std::string path = dir / ("d" + std::to_string(size));
        kit::spit(path, data);
        std::string want_sha = tool_digest("sha256sum", path);
        std::string want_md5 = tool_digest("md5sum", path);

        unsigned char md[32];
        EXPECT_EQ(sha256(data.data(), data.size(), md), 1);
        EXPECT_EQ(kit::hex(md, 32), want_sha) << size;
        EXPECT_EQ(md5(data.data(), data.size(), md), 1);
        EXPECT_EQ(kit::hex(md, 16), want_md5) << size;
        EXPECT_EQ(file_sha256(path.c_str(), md), 1);
        EXPECT_EQ(kit::hex(md, 32), want_sha) << size;
    }
}

TEST(Digest, EmptyFileGivesDigestOfEmptyInput) {
    kit::TempDir dir;
    kit::spit(dir / "empty", "");
    unsigned char md[32];
    ASSERT_EQ(file_sha256((dir / "empty").c_str(), md), 1);
    EXPECT_EQ(kit::hex(md, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, UnopenableFileLeavesBufferUntouched) {
    kit::TempDir dir;
    unsigned char md[32];
    memset(md, 0x5A, sizeof md);
    EXPECT_EQ(file_sha256((dir / "missing").c_str(), md), 0);
    for (unsigned char c : md) ASSERT_EQ(c, 0x5A);
}

TEST(Digest, KnownMd5) {
    unsigned char md[16];
    md5("abc", 3, md);
    EXPECT_EQ(kit::hex(md, 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
