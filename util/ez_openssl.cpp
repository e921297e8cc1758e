/*
 * Computes digests of memory and files, and checks a signature against a file's SHA-256. Files are
 * read in small chunks through a large stdio buffer, so memory use does not grow with their size.
 * OpenSSL objects and files sit in owning pointers, which lets the early returns release
 * everything opened so far.
 */
#include "util/ez_openssl.h"

#include <openssl/bio.h>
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

int rsa_verify(const char* pem, const char* path, const unsigned char* sig, size_t siglen) {
    std::unique_ptr<char[]> stdio_buf(new char[kStdioBuffer]);
    util::FilePtr f = open_for_hashing(path, stdio_buf.get());
    if (!f) return -1;
    // The length -1 makes OpenSSL measure pem with strlen, so it must end in a NUL. The BIO reads
    // the caller's memory without copying it.
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    if (!bio) return -1;
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return -1;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return -1;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), buf, n) != 1) return -1;
    }
    // fread returns 0 at the end of the file and on a read error alike. Without this test, a
    // digest of only part of the file would be compared and reported as not valid, instead of as a
    // check that could not be made.
    if (!feof(f.get())) return -1;
    unsigned char md[32];
    if (EVP_DigestFinal_ex(ctx.get(), md, nullptr) != 1) return -1;
    PkeyCtxPtr pctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1) return -1;
    // EVP_PKEY_verify takes a finished digest, not the data. Naming the hash makes it expect the
    // SHA-256 identifier inside the PKCS#1 v1.5 padding and a digest of 32 bytes.
    if (EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) <= 0) return -1;
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value for other
    // errors. Whatever is not 1 becomes 1 here, so callers must compare with 0 for success.
    return EVP_PKEY_verify(pctx.get(), sig, siglen, md, sizeof md) == 1 ? 0 : 1;
}
