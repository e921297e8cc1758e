#include "service/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/messages.h"
#include "runtime/state.h"
#include "settings.h"
#include "util/ez_openssl.h"
#include "util/raii.h"
#include "util/util.h"

namespace {
constexpr off_t kSignatureSize = 256;
}

int verify_update_config_file(const char* path) {
    return verify_update_config_file_with(path, RSA_PUBLIC_KEY_PEM);
}

int verify_update_config_file_with(const char* path, const char* keys) {
    unsigned char sig[kSignatureSize] = {};
    {
        util::Fd fd(open(path, O_RDWR | O_CLOEXEC));
        if (!fd) return kErrConfig;
        off_t size = lseek(fd.get(), 0, SEEK_END);
        if (size < kSignatureSize) return kErrConfig;
        // A short read or failed truncation shows up as a bad signature.
        if (lseek(fd.get(), size - kSignatureSize, SEEK_SET) >= 0) {
            [[maybe_unused]] ssize_t n = read(fd.get(), sig, sizeof sig);
        }
        [[maybe_unused]] int r = ftruncate(fd.get(), size - kSignatureSize);
    }
    // The layout is the same with checking off: the caller always parses the
    // bare document.
    if (g_no_verify) return 0;
    if (rsa_verify_keyring(keys, path, sig, sizeof sig) != 0) return kErrConfig;
    return 0;
}

int verify_file(const char* path, const char* sign) {
    if (g_no_verify) return 0;
    size_t len = sign ? strlen(sign) : 0;
    if (len < 16 || len > 64) return kErrConfig;
    // 33 bytes: an odd length takes its last low nibble from the terminator.
    unsigned char want[33] = {};
    util::str2bin(sign, static_cast<int>(len), want);
    unsigned char have[32];
    // Fewer than 63 digits supply fewer than 32 bytes: never a match, even
    // when the digest happens to end in zero bytes.
    bool same = len >= 63 && file_sha256(path, have) == 1 && memcmp(have, want, sizeof have) == 0;
    if (same) return 0;
    printf("\n\x1b[0;31mverify_file failed: %s\x1b[0m\n", path);
    fflush(stdout);
    return kErrDigest;
}
