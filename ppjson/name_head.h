// What the name caches compare instead of the texts: a name's first eight
// bytes as a big-endian number (the head), which orders two names whose heads
// differ exactly as strcmp does, and a bit per head for telling at once that a
// name was never filed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace PPJson {
namespace detail {

// The first eight bytes of the len-byte text s, big-endian, zeros past its
// end; reads nothing beyond the text.
inline uint64_t name_head(const char* s, std::size_t len) {
    uint64_t x;
    if (len >= 8) {
        std::memcpy(&x, s, 8);
    } else if (len >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, s, 4);
        std::memcpy(&hi, s + len - 4, 4);
        x = lo | static_cast<uint64_t>(hi) << (8 * (len - 4));
    } else if (len > 0) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
        x = p[0] | static_cast<uint64_t>(p[len >> 1]) << (8 * (len >> 1)) |
            static_cast<uint64_t>(p[len - 1]) << (8 * (len - 1));
    } else {
        return 0;
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return x;
#else
    return __builtin_bswap64(x);
#endif
}

inline uint64_t head_bit(uint64_t h) { return uint64_t{1} << ((h * 0x9E3779B97F4A7C15ULL) >> 58); }

// Whether the len bytes at a and b are equal; short texts are compared with
// fixed-size loads that never read outside the len bytes.
inline bool same_bytes(const char* a, const char* b, std::size_t len) {
    if (len > 16) return std::memcmp(a, b, len) == 0;
    uint64_t x, y, u, v;
    if (len >= 8) {
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        std::memcpy(&u, a + len - 8, 8);
        std::memcpy(&v, b + len - 8, 8);
        return ((x ^ y) | (u ^ v)) == 0;
    }
    if (len >= 4) {
        uint32_t p, q, r, t;
        std::memcpy(&p, a, 4);
        std::memcpy(&q, b, 4);
        std::memcpy(&r, a + len - 4, 4);
        std::memcpy(&t, b + len - 4, 4);
        return ((p ^ q) | (r ^ t)) == 0;
    }
    for (std::size_t i = 0; i < len; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace detail
}  // namespace PPJson
