// Base64: any text decodes within the promised room, and what is encoded
// decodes back to itself.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    int len = static_cast<int>(size);
    std::vector<unsigned char> out(size * 3 / 4 + 3);
    int n = decode_base64(reinterpret_cast<const char*>(data), len, out.data());
    if (n < 0 || static_cast<size_t>(n) > out.size()) abort();

    std::string text = encode_base64(data, size);
    std::vector<unsigned char> back(text.size() * 3 / 4 + 3);
    int m = decode_base64(text.data(), static_cast<int>(text.size()), back.data());
    if (static_cast<size_t>(m) != size || (size && memcmp(back.data(), data, size) != 0)) abort();
    return 0;
}
