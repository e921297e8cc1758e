// The dpkg status reader on a file of the input's bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz.h"
#include "packages/dpkg_status.h"
#include "runtime/state.h"

namespace {

// The first call creates the file and later inputs reuse its path. keep is static because the exit
// handler outlives the lambda's locals, and it is built before atexit registers the handler, so it
// is still alive when that runs.
const std::string& status_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/status-fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        close(fd);
        static std::string keep = tmpl;
        atexit([] { unlink(keep.c_str()); });
        return std::string(tmpl);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = status_path();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    // The list is global and outlives an input; names left from the previous one would be looked
    // up in this file.
    g_deb_list.clear();
    if (parse_deb_list_from(path.c_str()) != 1) abort();
    std::string version, status;
    // Each name the list parser found must also be found by the single lookup.
    for (const auto& [name, ver] : g_deb_list) {
        if (dpkgstatus_get_deb_status_from(path.c_str(), name.c_str(), &version, &status) != 1) abort();
    }
    dpkgstatus_get_deb_status_from(path.c_str(), "vark", &version, &status);
    return 0;
}
