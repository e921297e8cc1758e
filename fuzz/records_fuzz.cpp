// corvane-watch's reader and view: the stream in chunks whose size the
// first byte picks, shown in every mode. Whatever is fed, the reader either
// yields records or names where the stream went wrong.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "tools/corvane-watch/record_reader.h"
#include "tools/corvane-watch/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t chunk = data[0] % 17 + 1;
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    watch::RecordReader reader;
    std::vector<watch::Record> recs;
    for (size_t i = 0; i < n; i += chunk)
        if (!reader.feed(p + i, std::min(chunk, n - i), recs)) break;
    if (!reader.failed()) reader.finish();
    if (reader.failed() && reader.error().find("at byte ") == std::string::npos) abort();
    for (watch::Mode mode : {watch::Mode::kJson, watch::Mode::kLines, watch::Mode::kBars}) {
        for (bool check : {false, true}) {
            watch::View view(mode, check, 60);
            std::string out, err;
            for (const auto& r : recs)
                if (!view.record(r, out, err)) break;
        }
    }
    return 0;
}
