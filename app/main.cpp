// Entry point: root check, system log, options, marker files, run lock.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/command_line.h"
#include "app/device_query.h"
#include "app/run_control.h"
#include "app/update_run.h"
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
    RunFlags flags;
    int status = parse_options(argc, argv, flags);
    if (status != kContinueRun) return status;
    // A caller that reads the messages elsewhere reads the diagnostics on a
    // pipe too, where stdio would hold them back until the buffer fills:
    // each line then goes out as it is made, in step with syslog's copies on
    // standard error. Messages on standard output keep its own buffering.
    if (g_output_pipe != STDOUT_FILENO) setvbuf(stdout, nullptr, _IOLBF, 0);
    read_marker_files(flags);

    // Past the options that end the run, before any other thread exists:
    // library set-up that survives exit with the speed reporter still inside
    // a request, and the error reports.
    http_global_init();
    set_report_identity(internal_get_machine_id, URLEncode);
    set_error_reporter(report_error);

    if (!flags.check_only && is_running() != 0) return 1;
    if (g_no_verify)
        syslog(LOG_WARNING,
               "signature and digest checks are off (-n or %s): the update-config and the downloads are "
               "trusted unchecked.\n",
               settings::kNoVerifyMarker);

    signal(SIGPIPE, SIG_IGN);
    return update_run(flags, argc, argv);
}
