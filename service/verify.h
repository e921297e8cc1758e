// Checks of everything the updater downloads: the signed update-config and
// the files whose digests it lists.
#pragma once

// The update-config as downloaded ends with a 256-byte raw RSA signature
// (PKCS#1 v1.5, SHA-256) over the bytes before it. Strips those 256 bytes
// from the file (unless it cannot be opened or is shorter than 256 bytes)
// and checks them against the keys of RSA_PUBLIC_KEY_PEM (any of them may
// have signed). 0 when good or g_no_verify is set, else kErrConfig.
int verify_update_config_file(const char* path);

// The same check against keys, PEM public-key text, in place of the built-in
// key (the maker's publisher checks a document with it).
int verify_update_config_file_with(const char* path, const char* keys);

// Compares the file's SHA-256 with sign (hex, either case). 0 when equal or
// g_no_verify is set, kErrConfig when sign is not 16 to 64 characters long,
// kErrDigest (with a red console line) when the digests differ.
int verify_file(const char* path, const char* sign);
