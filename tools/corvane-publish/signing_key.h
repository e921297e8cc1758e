// The maker's signing key, unencrypted or protected by a passphrase.
#pragma once

#include <string>

#include "util/openssl_ptr.h"

namespace publish {

// Reads a 2048-bit RSA private key from the PEM file at path. pass is empty
// for an unencrypted key, or names the passphrase the way OpenSSL's -passin
// does: "file:PATH" (its first line) or "env:NAME". Null with err set
// otherwise.
util::PkeyPtr load_signing_key(const std::string& path, const std::string& pass, std::string& err);

}  // namespace publish
