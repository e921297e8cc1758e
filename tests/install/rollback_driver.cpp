// Runs one rollback operation inside a sandbox device, for the tests.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/rollback.h"

// Turns one command word into one rollback call and its result into an exit status. A restore
// exits 0 as soon as the call returns, so callers must check the device itself; bad usage gives 2.
int main(int argc, char** argv) {
    // LOG_PERROR copies log messages to stderr, where the tests search for them.
    openlog("vark-update", LOG_PID | LOG_PERROR, LOG_USER);
    if (argc == 3 && strcmp(argv[1], "restore") == 0) {
        restore_vark_old(atoi(argv[2]));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "copy") == 0) return take_status_copy() ? 0 : 1;
    if (argc == 2 && strcmp(argv[1], "enable") == 0) return enable_corvane_service() ? 0 : 1;
    if (argc == 2 && strcmp(argv[1], "disable") == 0) return disable_corvane_service() == 0 ? 0 : 1;
    fprintf(stderr, "usage: rollback_driver restore N | copy | enable | disable\n");
    return 2;
}
