// An update-config as the run reads it: parsed, then planned in list mode
// against a few installed packages. No error report is sent (the reporter
// hook stays unset) and the records go nowhere.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz.h"
#include "packages/planner.h"
#include "ppjson/ppjson.h"
#include "runtime/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    g_output_pipe = devnull;
    g_deb_list = {{"vark", "2.4.0"}, {"app-a", "1.0"}, {"app-b", "1:2.0~rc1-3"}};

    PPJson::Document doc;
    PPJson::Value root;
    if (!doc.parse(reinterpret_cast<const char*>(data), size, root, 0)) return 0;
    PPJson::MutDocument out_doc;
    PPJson::MutValue out(out_doc);
    bool reboot = false;
    int64_t total = do_update_packages(root, true, out_doc, out, reboot);
    if (reboot) abort();  // list mode never raises it
    if (total < 0 && total != -1 && total != -100) abort();
    unsigned long len = 0;
    free(out_doc.write(out, &len));
    return 0;
}
