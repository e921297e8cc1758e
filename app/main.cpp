// Entry point: root check, system log, options, marker files, run lock.
#include <getopt.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/device_query.h"
#include "app/run_control.h"
#include "app/update_run.h"
#include "install/rollback.h"
#include "runtime/messages.h"
#include "runtime/state.h"
#include "service/http.h"
#include "service/report.h"
#include "settings.h"

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        printf("Please run as root.\n");
        return 1;
    }
    openlog(settings::kLogIdent, LOG_PID | LOG_CONS | LOG_PERROR, LOG_USER);
    // Before any other thread exists: library set-up that survives exit with
    // the speed reporter still inside a request, and the error reports.
    http_global_init();
    set_report_identity(internal_get_machine_id, URLEncode);
    set_error_reporter(report_error);

    RunFlags flags;
    int opt;
    while ((opt = getopt(argc, argv, settings::kOptString)) != -1) {
        switch (opt) {
            case 'L': flags.no_self_update = true; break;
            case 'T': flags.test_service = true; break;
            case 'V': printf("%s\n", settings::kVersion); return 0;
            case 'u':
                g_op = 1;
                flags.check_only = false;
                break;
            case 'r': g_reqid = strdup(optarg); break;
            case 'p': g_output_pipe = static_cast<int32_t>(strtol(optarg, nullptr, 10)); break;
            case 'n': g_no_verify = true; break;
            case 'R': {
                restore_vark_old(1);
                sleep(settings::kRebootPauseSeconds);
                [[maybe_unused]] int status = system(settings::kRebootCommand);
                return 0;
            }
            case 'f':
                g_op = 2;
                flags.check_only = false;
                flags.repair = true;
                break;
            case 'H': flags.hotfix_service = true; break;
            default: fprintf(stderr, "invalid option: %s\n", argv[optind - 1]); return 1;
        }
    }

    flags.test_service = exists_and_owner_is_root(settings::kTestMarker) || flags.test_service;
    flags.no_self_update = exists_and_owner_is_root(settings::kNoSelfMarker) || flags.no_self_update;
    if (exists_and_owner_is_root(settings::kNoVerifyMarker)) g_no_verify = true;

    if (!flags.check_only && is_running() != 0) return 1;

    signal(SIGPIPE, SIG_IGN);
    return update_run(flags, argc, argv);
}
