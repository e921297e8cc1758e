/*
 * Turns a PEM file into a checked RSA key, or into one message that says why not. load_signing_key
 * reads the file into memory, has read_passphrase fetch the passphrase if a source is named, and
 * lets OpenSSL decode the text, calling give_passphrase back when the PEM is encrypted. Type and
 * size are tested last, on the decoded key.
 */
#include "tools/corvane-publish/signing_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

namespace publish {

namespace {

constexpr int kKeyBytes = 256;

// OpenSSL's forms for a passphrase kept off the command line; "pass:" would
// put it in every process listing and shell history, so it is not taken.
bool read_passphrase(const std::string& source, std::string& pass, std::string& err) {
    if (source.rfind("file:", 0) == 0) {
        std::string path = source.substr(5);
        if (!util::read_file(path, pass)) {
            err = "--key-pass: " + path + ": " + strerror(errno);
            return false;
        }
        // Cuts at the first CR or LF, so "abc\r\n" gives "abc"; text with no line end is kept
        // whole.
        pass = pass.substr(0, pass.find_first_of("\r\n"));
        return true;
    }
    if (source.rfind("env:", 0) == 0) {
        const char* v = getenv(source.c_str() + 4);
        if (!v) {
            err = "--key-pass: the environment holds no " + source.substr(4);
            return false;
        }
        pass = v;
        return true;
    }
    err = "--key-pass takes file:PATH or env:NAME, not " + source.substr(0, source.find(':')) + ":...";
    return false;
}

// A null user means that no source was named; -1 then fails the decoding, where OpenSSL's default
// callback would prompt on the terminal. A passphrase longer than buf is refused, not truncated.
int give_passphrase(char* buf, int size, int, void* user) {
    const std::string* pass = static_cast<const std::string*>(user);
    if (!pass) return -1;
    int n = static_cast<int>(pass->size());
    if (n > size) return -1;
    memcpy(buf, pass->data(), static_cast<size_t>(n));
    return n;
}

}  // namespace

util::PkeyPtr load_signing_key(const std::string& path, const std::string& pass_source, std::string& err) {
    std::string pem;
    if (!util::read_file(path, pem)) {
        err = path + ": " + strerror(errno);
        return nullptr;
    }
    std::string pass;
    if (!pass_source.empty() && !read_passphrase(pass_source, pass, err)) return nullptr;
    bool encrypted = pem.find("ENCRYPTED") != std::string::npos;
    // The BIO reads pem in place without copying it, so pem must outlive it.
    util::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        err = "out of memory";
        return nullptr;
    }
    util::PkeyPtr key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, give_passphrase, pass_source.empty() ? nullptr : &pass));
    OPENSSL_cleanse(pass.data(), pass.size());
    ERR_clear_error();
    if (!key) {
        if (encrypted && pass_source.empty())
            err = path + ": the key is encrypted; give its passphrase with --key-pass file:PATH or env:NAME";
        else if (encrypted)
            err = path + ": the passphrase of --key-pass does not open the key";
        else
            err = path + ": not a PEM private key";
        return nullptr;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        err = path + ": not an RSA private key";
        return nullptr;
    }
    // For RSA this is the modulus length in bytes: 2048 / 8 = 256, while a 3072-bit key gives 384
    // and is refused.
    if (EVP_PKEY_get_size(key.get()) != kKeyBytes) {
        err = path + ": the RSA key must be 2048 bits (256-byte signatures)";
        return nullptr;
    }
    return key;
}

}  // namespace publish
