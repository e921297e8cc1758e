#include "app/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/run_control.h"
#include "install/rollback.h"
#include "runtime/state.h"
#include "settings.h"
#include "util/shell.h"
#include "util/util.h"

namespace {
// The private copy of the -r argument that g_reqid points at. It lives until
// exit and is released there; a later -r replaces it rather than leaking it.
std::string g_reqid_copy;

constexpr const char* kUsage =
    "usage: corvane [-LTnH] [-r REQID] [-p FD]       list the available updates\n"
    "       corvane -u [-LTnH] [-r REQID] [-p FD]    install them\n"
    "       corvane -f [-TnH] [-r REQID] [-p FD]     run the repair script\n"
    "       corvane -V                              print the version\n"
    "       corvane -R                              roll back an interrupted core update and restart\n"
    "  -r REQID  request id echoed in every message    -p FD  descriptor of the messages (1)\n"
    "  -L  no self-update   -T  test service   -H  hotfix service   -n  no signature checks\n"
    "See corvane(8); corvane-watch(1) shows a run to a person.\n";

// Whether the word the parser just refused is -h or --help. glibc's getopt
// reads --help as the letters of a group, refusing its first '-' while the
// word is still the current one; a refused -h ends its word, which then lies
// behind optind.
bool asks_for_help(int argc, char** argv) {
    if (optopt == 'h' && std::string(argv[optind - 1]) == "-h") return true;
    return optopt == '-' && optind < argc && std::string(argv[optind]) == "--help";
}
}  // namespace

int parse_options(int argc, char** argv, RunFlags& flags) {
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
            case 'r':
                // Every record carries it, and JSON text is UTF-8.
                if (!util::is_utf8(optarg)) {
                    fprintf(stderr, "invalid request id: not UTF-8 text\n");
                    return 1;
                }
                g_reqid_copy = optarg;
                g_reqid = g_reqid_copy.c_str();
                break;
            case 'p': g_output_pipe = static_cast<int32_t>(strtol(optarg, nullptr, 10)); break;
            case 'n': g_no_verify = true; break;
            case 'R': {
                // The boot-time restore: no lock, no markers, no mode.
                restore_vark_old(1);
                sleep(settings::kRebootPauseSeconds);
                [[maybe_unused]] int status = util::run_shell(settings::kRebootCommand);
                return 0;
            }
            case 'f':
                g_op = 2;
                flags.check_only = false;
                flags.repair = true;
                break;
            case 'H': flags.hotfix_service = true; break;
            default:
                fprintf(stderr, "invalid option: %s\n", argv[optind - 1]);
                if (asks_for_help(argc, argv)) fputs(kUsage, stderr);
                return 1;
        }
    }
    return kContinueRun;
}

void read_marker_files(RunFlags& flags) {
    // Ownership is part of the test, so a marker that another user created changes nothing.
    flags.test_service = exists_and_owner_is_root(settings::kTestMarker) || flags.test_service;
    flags.no_self_update = exists_and_owner_is_root(settings::kNoSelfMarker) || flags.no_self_update;
    if (exists_and_owner_is_root(settings::kNoVerifyMarker)) g_no_verify = true;
}
