// Reading rules shared by the read-only and the mutable handles; the two
// yyjson value kinds only differ in the accessor names. The handles' getters
// are inline on these, so that code holding a handle of a known kind reads a
// value without a call.
#pragma once

#include <yyjson.h>

#include <cstdlib>
#include <memory>

namespace PPJson {

int get_value_type(unsigned int tag);

namespace detail {

inline unsigned int tag_of(yyjson_val* v) { return yyjson_get_tag(v); }
inline unsigned int tag_of(yyjson_mut_val* v) { return yyjson_mut_get_tag(v); }
inline uint64_t bits_of(yyjson_val* v) { return yyjson_get_uint(v); }
inline uint64_t bits_of(yyjson_mut_val* v) { return yyjson_mut_get_uint(v); }
inline double real_of(yyjson_val* v) { return yyjson_get_real(v); }
inline double real_of(yyjson_mut_val* v) { return yyjson_mut_get_real(v); }
inline const char* str_of(yyjson_val* v) { return yyjson_get_str(v); }
inline const char* str_of(yyjson_mut_val* v) { return yyjson_mut_get_str(v); }
inline size_t len_of(yyjson_val* v) { return yyjson_get_len(v); }
inline size_t len_of(yyjson_mut_val* v) { return yyjson_mut_get_len(v); }

inline unsigned int type_bits(unsigned int tag) { return tag & YYJSON_TYPE_MASK; }
inline unsigned int sub_bits(unsigned int tag) { return tag & YYJSON_SUBTYPE_MASK; }

template <typename V>
struct Read {
    // A null value has tag 0, which matches no type below.
    static bool is_type(V* v, unsigned int t) { return v && type_bits(tag_of(v)) == t; }
    static bool is_num_sub(V* v, unsigned int s) {
        return is_type(v, YYJSON_TYPE_NUM) && sub_bits(tag_of(v)) == s;
    }

    static bool isNull(V* v) { return is_type(v, YYJSON_TYPE_NULL); }
    static bool isObject(V* v) { return is_type(v, YYJSON_TYPE_OBJ); }
    static bool isArray(V* v) { return is_type(v, YYJSON_TYPE_ARR); }
    static bool isString(V* v) { return is_type(v, YYJSON_TYPE_STR); }
    static bool isNum(V* v) { return is_type(v, YYJSON_TYPE_NUM); }
    static bool isInt(V* v) {
        return is_num_sub(v, YYJSON_SUBTYPE_UINT) || is_num_sub(v, YYJSON_SUBTYPE_SINT);
    }
    static bool isUInt(V* v) { return is_num_sub(v, YYJSON_SUBTYPE_UINT); }
    static bool isBool(V* v) { return is_type(v, YYJSON_TYPE_BOOL); }
    static bool isFloat(V* v) { return is_num_sub(v, YYJSON_SUBTYPE_REAL); }

    static const char* asCString(V* v, const char* def) { return isString(v) ? str_of(v) : def; }
    // Integers of either sign are stored as one 64-bit pattern.
    static int asInt(V* v, int def) {
        return isInt(v) ? static_cast<int>(static_cast<uint32_t>(bits_of(v))) : def;
    }
    static unsigned int asUInt(V* v, unsigned int def) {
        return isInt(v) ? static_cast<unsigned int>(static_cast<uint32_t>(bits_of(v))) : def;
    }
    static long asInt64(V* v, long def) { return isInt(v) ? static_cast<long>(bits_of(v)) : def; }
    static unsigned long asUInt64(V* v, unsigned long def) {
        return isInt(v) ? static_cast<unsigned long>(bits_of(v)) : def;
    }
    static bool asBool(V* v, bool def) {
        return isBool(v) ? sub_bits(tag_of(v)) == YYJSON_SUBTYPE_TRUE : def;
    }
    static double asFloat(V* v, double def) { return isFloat(v) ? real_of(v) : def; }
    static unsigned long size(V* v) { return (isArray(v) || isObject(v)) ? len_of(v) : 0; }
    // 0 is TYPE_NONE.
    static int type(V* v) { return v ? get_value_type(tag_of(v)) : 0; }
};

}  // namespace detail
}  // namespace PPJson
