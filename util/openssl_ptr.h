// Owners for OpenSSL objects.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "util/raii.h"

namespace util {

// BIO_free returns int, while CPtr needs a function returning void, so this wrapper drops the
// result.
inline void bio_free(BIO* b) { BIO_free(b); }
using MdCtxPtr = CPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = CPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BioPtr = CPtr<BIO, bio_free>;

}  // namespace util
