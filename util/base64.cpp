/*
 * Converts between bytes and Base64 text. Both directions handle whole groups in a loop, three
 * bytes against four characters, and then treat the one or two bytes left over separately.
 * Decoding looks characters up in a table built at compile time from the same alphabet that
 * encoding indexes directly.
 */
#include "util/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
    unsigned char v[256];
    constexpr DecodeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 255;
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        v[static_cast<unsigned char>('=')] = 0;
    }
};
constexpr DecodeTable kDecode;

// Plain char may be signed, and without the cast a byte of 0x80 or above would index before the
// table.
inline unsigned val(char c) { return kDecode.v[static_cast<unsigned char>(c)]; }

}  // namespace

int decode_base64(const char* in, int len, unsigned char* out) {
    // The padding test reads the last two characters, so shorter input has to leave first.
    if (len < 2) return 0;
    int pad = in[len - 1] == '=' ? 1 : 0;
    if (in[len - 2] == '=') ++pad;
    // Only groups free of padding count as full: 8 characters with one '=' give 7 / 4 * 4 = 4, and
    // the last group is left to the tail code.
    int full = (len - pad) / 4 * 4;
    int n = 0;
    for (int i = 0; i < full; i += 4) {
        unsigned a = val(in[i]), b = val(in[i + 1]), c = val(in[i + 2]), d = val(in[i + 3]);
        // The casts drop the bits that belong to the previous byte. "TWFu" has the values 19, 22,
        // 5 and 46, which give 77, 353 cut to 97, and 366 cut to 110, that is "Man".
        out[n++] = static_cast<unsigned char>(a << 2 | b >> 4);
        out[n++] = static_cast<unsigned char>(b << 4 | c >> 2);
        out[n++] = static_cast<unsigned char>(c << 6 | d);
    }
    // The tail may reach past the counted characters (e.g. "ABCD=" wants
    // three after the group). Such positions decode like the terminator
    // (255) and are never read, so an unterminated buffer is not overrun.
    auto at = [&](int i) { return i < len ? val(in[i]) : 255u; };
    if (pad == 2) {
        out[n++] = static_cast<unsigned char>(at(full) << 2 | at(full + 1) >> 4);
    } else if (pad == 1) {
        unsigned a = at(full), b = at(full + 1), c = at(full + 2);
        out[n++] = static_cast<unsigned char>(a << 2 | b >> 4);
        out[n++] = static_cast<unsigned char>(b << 4 | c >> 2);
    }
    return n;
}

std::string encode_base64(const unsigned char* in, size_t len) {
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    if (len - i == 1) {
        // One byte fills two characters, with zero bits making up the second: 77 gives 19 and 16,
        // hence "TQ==".
        unsigned v = unsigned(in[i]) << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (len - i == 2) {
        unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}
