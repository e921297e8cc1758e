// Small helpers the PPJson tests share (they need no device: this is not
// the device kit of tests/sandbox/).
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ppjson/ppjson.h"

namespace ppjson_test_helpers {

// The compact text of root, or "<null>" when nothing could be written.
inline std::string written(PPJson::MutDocument& d, PPJson::MutValue& root, unsigned int flags = 0) {
    unsigned long len = 0;
    char* s = d.write(root, flags, &len);
    if (!s) return "<null>";
    std::string out(s, len);
    free(s);
    return out;
}

inline std::string written(PPJson::Document& d, unsigned int flags = 0) {
    unsigned long len = 0;
    char* s = d.write(&len, flags);
    if (!s) return "<null>";
    std::string out(s, len);
    free(s);
    return out;
}

// The message of the std::runtime_error f throws.
template <typename F>
std::string thrown_message(F f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace ppjson_test_helpers
