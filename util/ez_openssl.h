// Digests and RSA signature checking over OpenSSL's EVP interface.
#pragma once

#include <cstddef>

// One-shot digests; both always return 1.
int sha256(const void* data, size_t len, unsigned char* md /* 32 bytes */);
int md5(const void* data, size_t len, unsigned char* md /* 16 bytes */);

// SHA-256 of a file's content: 1 when read, 0 when it cannot be opened
// (md untouched).
int file_sha256(const char* path, unsigned char* md /* 32 bytes */);

// RSASSA-PKCS1-v1_5 with SHA-256 over the whole file at path, key given as
// PEM SubjectPublicKeyInfo text. 0 valid, 1 not valid, -1 the check could
// not be made.
int rsa_verify(const char* pem, const char* path, const unsigned char* sig, size_t siglen);

// A keyring is PEM text holding one or more public-key blocks. The
// signature (PKCS#1 v1.5, SHA-256) is checked against each 2048-bit RSA key
// of the ring in turn: 0 when one of them verifies it, 1 when none does,
// -1 when the ring holds no such key. md is the 32-byte SHA-256 of the
// signed bytes.
int rsa_verify_digest_keyring(const char* keyring, const unsigned char* md, const unsigned char* sig,
                              size_t siglen);
// The same over the whole content of the file at path; -1 also when the
// file cannot be read.
int rsa_verify_keyring(const char* keyring, const char* path, const unsigned char* sig, size_t siglen);
