#include "util/ez_openssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>

#include "util/openssl_ptr.h"
#include "util/raii.h"

namespace {

using util::BioPtr;
using util::MdCtxPtr;
using util::PkeyCtxPtr;
using util::PkeyPtr;

// Larger stdio buffer behind the small digest chunks: the file is still
// hashed in constant memory, with a sixteenth of the read calls.
constexpr size_t kStdioBuffer = 65536;

// Opens path for hashing with buf (kStdioBuffer bytes, outliving the FILE)
// as its stdio buffer.
util::FilePtr open_for_hashing(const char* path, char* buf) {
    util::FilePtr f(fopen(path, "rbe"));
    // setvbuf has to come before the first read on the stream, so it is done here, before the FILE
    // is handed out.
    if (f) setvbuf(f.get(), buf, _IOFBF, kStdioBuffer);
    return f;
}

int digest(const EVP_MD* type, const void* data, size_t len, unsigned char* md) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), type, nullptr);
    EVP_DigestUpdate(ctx.get(), data, len);
    EVP_DigestFinal_ex(ctx.get(), md, nullptr);
    return 1;
}

}  // namespace

int sha256(const void* data, size_t len, unsigned char* md) { return digest(EVP_sha256(), data, len, md); }

int md5(const void* data, size_t len, unsigned char* md) { return digest(EVP_md5(), data, len, md); }

int file_sha256(const char* path, unsigned char* md) {
    // Declared before the FILE so that it is destroyed after it: locals go in reverse order, and
    // stdio may use the buffer until the file is closed.
    std::unique_ptr<char[]> stdio_buf(new char[kStdioBuffer]);
    util::FilePtr f = open_for_hashing(path, stdio_buf.get());
    if (!f) return 0;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    unsigned char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) EVP_DigestUpdate(ctx.get(), buf, n);
    EVP_DigestFinal_ex(ctx.get(), md, nullptr);
    return 1;
}

namespace {

// SHA-256 of the rest of f, in 4096-byte chunks. false on a read or
// library failure.
bool hash_stream(FILE* f, unsigned char* md) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf, n) != 1) return false;
    }
    if (!feof(f)) return false;
    return EVP_DigestFinal_ex(ctx.get(), md, nullptr) == 1;
}

// 0 valid, 1 not valid, -1 the check could not be made.
int verify_digest(EVP_PKEY* key, const unsigned char* md, const unsigned char* sig, size_t siglen) {
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1) return -1;
    if (EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) <= 0) return -1;
    return EVP_PKEY_verify(pctx.get(), sig, siglen, md, 32) == 1 ? 0 : 1;
}

}  // namespace

int rsa_verify(const char* pem, const char* path, const unsigned char* sig, size_t siglen) {
    std::unique_ptr<char[]> stdio_buf(new char[kStdioBuffer]);
    util::FilePtr f = open_for_hashing(path, stdio_buf.get());
    if (!f) return -1;
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    if (!bio) return -1;
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return -1;
    unsigned char md[32];
    if (!hash_stream(f.get(), md)) return -1;
    return verify_digest(key.get(), md, sig, siglen);
}

int rsa_verify_digest_keyring(const char* keyring, const unsigned char* md, const unsigned char* sig,
                              size_t siglen) {
    BioPtr bio(BIO_new_mem_buf(keyring, -1));
    if (!bio) return -1;
    int result = -1;
    // Each call reads the next public-key block; the end of the text (or a
    // block that does not parse) ends the ring.
    for (;;) {
        PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        if (!key) break;
        // The layout carries 256 signature bytes: only RSA-2048 keys can
        // have made them.
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_size(key.get()) != 256) continue;
        int r = verify_digest(key.get(), md, sig, siglen);
        if (r == 0) {
            result = 0;
            break;
        }
        if (r == 1) result = 1;
    }
    // The failed read that ends the ring leaves its error on the queue.
    ERR_clear_error();
    return result;
}

int rsa_verify_keyring(const char* keyring, const char* path, const unsigned char* sig, size_t siglen) {
    std::unique_ptr<char[]> stdio_buf(new char[kStdioBuffer]);
    util::FilePtr f = open_for_hashing(path, stdio_buf.get());
    if (!f) return -1;
    unsigned char md[32];
    if (!hash_stream(f.get(), md)) return -1;
    return rsa_verify_digest_keyring(keyring, md, sig, siglen);
}
