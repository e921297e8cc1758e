// Standard Base64 (RFC 4648) with '=' padding.
#pragma once

#include <string>

// Decodes len characters into out (at least len * 3 / 4 + 3 bytes); returns
// the number of bytes written. Nothing is validated: a bad character decodes
// as 255, so bad input gives wrong bytes rather than an error.
int decode_base64(const char* in, int len, unsigned char* out);

// Encodes len bytes, padded with '='.
std::string encode_base64(const unsigned char* in, size_t len);
