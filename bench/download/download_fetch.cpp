// Device side of the download benchmark: one curl_download, set up as the
// program sets up its process. download_fetch URL PATH NAME; exit status 0
// when the download completed.
#include <signal.h>

#include "service/http.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    signal(SIGPIPE, SIG_IGN);
    if (http_global_init() != 0) return 3;
    return curl_download(argv[1], argv[2], argv[3]) == 0 ? 0 : 1;
}
