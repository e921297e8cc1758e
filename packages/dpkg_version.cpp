#include "packages/dpkg_version.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ASCII classes only: no locale is ever set, and dpkg does not use one here.
inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }
inline bool is_alpha(unsigned char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters allowed after the first one of the upstream version, and in
// the revision; one table lookup per character keeps parsing cheap.
enum : unsigned char { kInVersion = 1, kInRevision = 2 };

struct char_table {
    unsigned char cls[256] = {};
    constexpr char_table() {
        for (int c = 0; c < 256; ++c) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (alnum || c == '.' || c == '+' || c == '~') cls[c] = kInVersion | kInRevision;
            if (c == '-' || c == ':') cls[c] = kInVersion;
        }
    }
};
constexpr char_table kChars;

// A version text split in place: the parts point into the caller's text, so
// comparing two texts copies and allocates nothing.
struct version_view {
    uint32_t epoch = 0;
    const char* ver = nullptr;
    const char* ver_end = nullptr;
    const char* rev = nullptr;  // rev == rev_end when there is no revision
    const char* rev_end = nullptr;
};

// Splits and checks text; nullptr on success, else dpkg's message.
const char* split_version(const char* text, version_view* v) {
    if (text == nullptr) text = "";  // the same rule as verrevcmp's
    while (is_blank(*text)) ++text;
    if (*text == '\0') return "version string is empty";

    // One pass finds the end of the version, its first colon and its last
    // hyphen.
    const char* end = text;
    const char* colon = nullptr;
    const char* hyphen = nullptr;
    for (; *end != '\0' && !is_blank(*end); ++end) {
        if (*end == ':') {
            if (colon == nullptr) colon = end;
        } else if (*end == '-') {
            hyphen = end;
        }
    }
    const char* rest = end;
    while (is_blank(*rest)) ++rest;
    if (*rest != '\0') return "version string has embedded spaces";

    // The epoch is checked before the revision, so "1.0-1:2" is an epoch
    // problem, not a revision one.
    if (colon != nullptr) {
        errno = 0;
        char* num_end = nullptr;
        long epoch = strtol(text, &num_end, 10);
        if (num_end == text) return "epoch in version is empty";
        if (num_end != colon) return "epoch in version is not number";
        if (epoch < 0) return "epoch in version is negative";
        if (epoch > INT_MAX || errno == ERANGE) return "epoch in version is too big";
        // Like dpkg, only the very end of the text counts as nothing: "1: "
        // goes on and fails as an empty version number.
        if (colon[1] == '\0') return "nothing after colon in version number";
        v->epoch = static_cast<uint32_t>(epoch);
        text = colon + 1;
    } else {
        v->epoch = 0;
    }

    v->ver = text;
    // The last hyphen of the whole text separates a revision only when it
    // lies after the epoch (it need not, as in the signed epoch "-0:1").
    if (hyphen != nullptr && hyphen >= text) {
        v->ver_end = hyphen;
        v->rev = hyphen + 1;
        v->rev_end = end;
        if (v->rev == end) return "revision number is empty";
    } else {
        v->ver_end = end;
        v->rev = v->rev_end = end;
    }

    const char* p = v->ver;
    if (p == v->ver_end) return "version number is empty";
    if (!is_digit(*p++)) return "version number does not start with digit";
    for (; p < v->ver_end; ++p) {
        if (!(kChars.cls[static_cast<unsigned char>(*p)] & kInVersion))
            return "invalid character in version number";
    }
    for (p = v->rev; p < v->rev_end; ++p) {
        if (!(kChars.cls[static_cast<unsigned char>(*p)] & kInRevision))
            return "invalid character in revision number";
    }
    return nullptr;
}

bool split_or_report(const char* text, version_view* v) {
    const char* msg = split_version(text, v);
    if (msg == nullptr) return true;
    fprintf(stderr, "%s\n", msg);
    return false;
}

// Weight of a position in a non-digit run: '~' sorts below the end of the
// text (0, as a digit does), letters above it, everything else above the
// letters.
inline int order(unsigned char c) {
    if (is_digit(c)) return 0;
    if (is_alpha(c)) return c;
    if (c == '~') return -1;
    if (c != 0) return c + 256;
    return 0;
}

// verrevcmp over [a, ae) and [b, be); a position at the end reads as 0.
int compare_part(const char* a, const char* ae, const char* b, const char* be) {
    while (a < ae || b < be) {
        int first_diff = 0;
        while ((a < ae && !is_digit(*a)) || (b < be && !is_digit(*b))) {
            int ac = a < ae ? order(*a) : 0;
            int bc = b < be ? order(*b) : 0;
            if (ac != bc) return ac - bc;
            // Equal weights here mean both sides hold the same non-digit.
            ++a;
            ++b;
        }
        while (a < ae && *a == '0') ++a;
        while (b < be && *b == '0') ++b;
        while (a < ae && b < be && is_digit(*a) && is_digit(*b)) {
            if (first_diff == 0) first_diff = *a - *b;
            ++a;
            ++b;
        }
        if (a < ae && is_digit(*a)) return 1;
        if (b < be && is_digit(*b)) return -1;
        if (first_diff != 0) return first_diff;
    }
    return 0;
}

inline int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

int parseversion(dpkg_version* out, const char* text) {
    version_view v;
    if (!split_or_report(text, &v)) return -1;
    out->epoch = v.epoch;
    out->version.assign(v.ver, v.ver_end);
    out->revision.assign(v.rev, v.rev_end);
    return 0;
}

int verrevcmp(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    return compare_part(a, a + strlen(a), b, b + strlen(b));
}

int dpkg_compare_version_string(const char* a, const char* b) {
    version_view va;
    version_view vb;
    if (!split_or_report(a, &va)) return -100;
    if (!split_or_report(b, &vb)) return -100;
    if (va.epoch != vb.epoch) return va.epoch > vb.epoch ? 1 : -1;
    int r = compare_part(va.ver, va.ver_end, vb.ver, vb.ver_end);
    if (r != 0) return sign(r);
    return sign(compare_part(va.rev, va.rev_end, vb.rev, vb.rev_end));
}
