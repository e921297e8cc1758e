// Type mapping, UTF-8 test, name-cache order and the member iterator.
#include <cstring>
#include <stdexcept>

#include "ppjson/ppjson.h"

namespace PPJson {

namespace {

// Indexed by the tag byte minus one; the real number (tag 20) is the highest.
constexpr int kTypeByTag[20] = {
    TYPE_RAW,     // 1: raw
    TYPE_NULL,    // 2: null
    TYPE_BOOL,    // 3: false
    TYPE_INT,     // 4: unsigned integer
    TYPE_STRING,  // 5: string
    TYPE_ARRAY,   // 6: array
    TYPE_OBJECT,  // 7: object
    TYPE_NONE,   TYPE_NONE, TYPE_NONE,
    TYPE_BOOL,    // 11: true
    TYPE_INT,     // 12: signed integer
    TYPE_STRING,  // 13: string without escapes
    TYPE_NONE,   TYPE_NONE, TYPE_NONE, TYPE_NONE, TYPE_NONE, TYPE_NONE,
    TYPE_FLOAT,  // 20: real number
};

// A tag holds the type in its low three bits and the subtype above them, so a real number is 4 |
// 16 = 20 and an escape-free string 5 | 8 = 13. The build stops if these two positions in the
// table no longer fit.
static_assert((YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL) == 20, "tag table assumes yyjson's tag layout");
static_assert((YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC) == 13, "tag table assumes yyjson's tag layout");

}  // namespace

int get_value_type(unsigned int tag) {
    // Tag 0 must be caught before the subtraction, which would wrap it to a huge index.
    if (tag < 1 || tag > 20) return TYPE_NONE;
    return kTypeByTag[tag - 1];
}

// Checks the byte structure only: the lead byte sets how many continuation bytes must follow, so
// E2 82 AC passes and E2 82 alone fails. Code point values are not examined, and five- and
// six-byte forms are accepted.
bool is_valid_utf8_encoding(const char* s) {
    if (!s) return true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned char c = *p++;
        int follow;
        if (c < 0x80) {
            follow = 0;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;
        } else if ((c & 0xFC) == 0xF8) {
            follow = 4;
        } else if ((c & 0xFE) == 0xFC) {
            follow = 5;
        } else {
            // A continuation byte with no lead (80 to BF), or FE or FF.
            return false;
        }
        // A NUL is not a continuation byte, so the walk never passes the end.
        for (int i = 0; i < follow; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
        }
    }
    return true;
}

bool cmp_string::operator()(const char* a, const char* b) const {
    if (!a || !b) throw std::runtime_error("cmp_string error, a or b is null.");
    return strcmp(a, b) < 0;
}

bool cmp_string::same(const char* a, const char* b) {
    if (!a || !b) throw std::runtime_error("cmp_string error, a or b is null.");
    return strcmp(a, b) == 0;
}

// A null key marks the end. With idx and max both zero, advancing a default iterator leaves it
// there.
Iter::Iter() : is_mut(0), key(nullptr) { memset(&iter, 0, sizeof(iter)); }

void Iter::operator++(int) {
    if (is_mut) {
        // idx counts the keys already fetched: with max 2, the step after the second key finds idx
        // at 2 and ends the walk.
        if (iter.mut.idx < iter.mut.max) {
            key = yyjson_mut_get_str(yyjson_mut_obj_iter_next(&iter.mut));
        } else {
            key = nullptr;
        }
    } else {
        if (iter.imm.idx < iter.imm.max) {
            key = yyjson_get_str(yyjson_obj_iter_next(&iter.imm));
        } else {
            key = nullptr;
        }
    }
}

bool Iter::operator==(const Iter& o) const {
    // Ended iterators are equal whatever object or kind they walked, so a default one serves as
    // the end.
    if (!key) return o.key == nullptr;
    if (!o.key) return false;
    if (is_mut != o.is_mut) return false;
    if (is_mut) {
        const yyjson_mut_obj_iter& a = iter.mut;
        const yyjson_mut_obj_iter& b = o.iter.mut;
        // Position decides, not key text, so duplicate names in one object stay distinct.
        return a.idx == b.idx && a.max == b.max && a.cur == b.cur && a.pre == b.pre && a.obj == b.obj;
    }
    const yyjson_obj_iter& a = iter.imm;
    const yyjson_obj_iter& b = o.iter.imm;
    return a.idx == b.idx && a.max == b.max && a.cur == b.cur && a.obj == b.obj;
}

}  // namespace PPJson
