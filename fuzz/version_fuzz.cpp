// Version parsing and order: two texts split at the first newline. The order
// must be antisymmetric wherever both parse.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "packages/dpkg_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string a = in.substr(0, nl), b = nl == std::string::npos ? std::string() : in.substr(nl + 1);
    // Texts end at their first NUL, as they do when they come from JSON.
    a = a.c_str();
    b = b.c_str();
    dpkg_version va, vb;
    bool ok = parseversion(&va, a.c_str()) == 0 && parseversion(&vb, b.c_str()) == 0;
    int ab = dpkg_compare_version_string(a.c_str(), b.c_str());
    int ba = dpkg_compare_version_string(b.c_str(), a.c_str());
    if (ok && ab != -ba) abort();
    if (ok != (ab != -100)) abort();
    return 0;
}
