/*
 * Chains fetch, digest check and execution so that each step runs only after the previous one
 * succeeded, and the first failure sends one error message and sets the result.
 */
#include "install/script.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <string>

#include "install/child.h"
#include "install/download_dir.h"
#include "runtime/messages.h"
#include "service/dlurl.h"
#include "service/http.h"
#include "service/verify.h"
#include "settings.h"

int do_script(const char* url, const char* sign, const char* dlkey, const char* name) {
    const std::string address = get_dlurl(url, dlkey);
    if (!prepare_download_dir()) {
        // No directory to trust: fail at once, as the download would.
        output_error(kErrDownload, name, nullptr, nullptr);
        return -1;
    }
    std::string path = download_path(url);
    int result = 0;
    if (curl_download(address.c_str(), path.c_str(), "") != 0) {
        output_error(kErrDownload, name, nullptr, nullptr);
        result = -1;
    } else if (int r = verify_file(path.c_str(), sign); r != 0) {
        // verify_file's nonzero result doubles as the message code; the caller just gets -1.
        output_error(r, name, nullptr, nullptr);
        result = -1;
    } else {
        chmod(path.c_str(), settings::kScriptMode);
        // exec-style argument lists end with a null pointer; data() supplies the writable char*
        // that argv needs.
        char* argv[] = {path.data(), nullptr};
        result = forkexecvp(path.c_str(), argv, 0);
        if (result != 0) {
            output_error(kErrScript, name, nullptr, nullptr);
            syslog(LOG_ERR, "failed to execute script: %s.\n", name);
        }
    }
    // Reached after failures too, so a rejected or partial download does not stay behind.
    remove(path.c_str());
    return result;
}
