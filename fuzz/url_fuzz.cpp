// URL splitting and signing: the input's first line is a URL, the rest a
// download key.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "service/dlurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string url = in.substr(0, nl).c_str();
    std::string key = nl == std::string::npos ? std::string() : std::string(in.substr(nl + 1).c_str());
    std::string base, path, query;
    if (parse_url(url.c_str(), base, path, query)) {
        // The pieces are cut from the URL, never made up.
        if (url.find(base) != 0 || url.find(path) == std::string::npos) abort();
    } else if (!base.empty() || !path.empty() || !query.empty()) {
        abort();
    }
    to_cdn_url(url.c_str(), key.c_str());
    get_dlurl(url.c_str(), key.c_str());
    get_dlurl(url.c_str(), nullptr);
    return 0;
}
