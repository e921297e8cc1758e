#include "install/restore_gate.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "install/rollback.h"
#include "runtime/messages.h"
#include "settings.h"
#include "util/util.h"

using util::exists;

namespace {

// The program of the unit's ExecStart line; empty when there is none.
std::string unit_program(const std::string& unit) {
    size_t at = 0;
    while (at < unit.size()) {
        size_t end = unit.find('\n', at);
        if (end == std::string::npos) end = unit.size();
        std::string line = unit.substr(at, end - at);
        at = end + 1;
        const std::string key = "ExecStart=";
        if (line.compare(0, key.size(), key) != 0) continue;
        line.erase(0, key.size());
        // systemd's prefixes for the command (ignore failure, and the like).
        line.erase(0, line.find_first_not_of("@-:+!"));
        return line.substr(0, line.find_first_of(" \t"));
    }
    return std::string();
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

int stop(const char* why) {
    output_error(kErrSystem, nullptr, nullptr, nullptr);
    syslog(LOG_ERR, "%s", why);
    return 1;
}

}  // namespace

int check_core_restore() {
    std::string unit;
    if (util::read_file(settings::kRestoreUnitFile, unit)) {
        const std::string program = unit_program(unit);
        if (!is_executable_file(program)) {
            syslog(LOG_WARNING, "restore unit '%s' names a missing program '%s'; removing the unit.\n",
                   settings::kRestoreUnitFile, program.c_str());
            disable_corvane_service();
        } else if (exists(settings::kRestoreUnitLink)) {
            return stop("a core restore is pending; a reboot completes it.\n");
        }
    }

    const RestoreMarker marker = read_restore_marker();
    if (marker.kind == RestoreMarker::none) return -1;
    if (!exists(settings::kVarkOldDir)) {
        // The old tree went back after all (a restore cut off after its
        // rename): the marker is a leftover.
        remove(settings::kRestoreFailedMarker);
        syslog(LOG_INFO, "'%s' no longer exists; '%s' removed.\n", settings::kVarkOldDir,
               settings::kRestoreFailedMarker);
        return -1;
    }
    if (marker.kind == RestoreMarker::refused)
        return stop("a core restore stopped: dpkg refused its status copy; '/usr/vark' and '/usr/vark.old' stay "
                    "until someone looks at them.\n");
    // A retry cut off by a power loss leaves the status file changed by the
    // restore itself: the copy it puts in place, or none in between.
    const std::string status = dpkg_status_sha256();
    const bool retry_cut_off =
        exists(settings::kDpkgStatusBak2) && (!exists(settings::kDpkgStatus) || status == status_copy_sha256());
    if (status != marker.status_sha256 && !retry_cut_off) {
        syslog(LOG_ERR,
               "dpkg's database changed after a failed core restore; kept: '%s' (the old core), '%s', '%s' and "
               "'%s'.\n",
               settings::kVarkOldDir, settings::kDpkgStatusBak, settings::kDpkgInfoBak, settings::kDpkgTriggersBak);
        output_error(kErrSystem, nullptr, nullptr, nullptr);
        return 1;
    }
    syslog(LOG_INFO, "retrying the core restore that failed.\n");
    restore_vark_old(1);
    if (exists(settings::kVarkOldDir)) return stop("the core restore failed again; '/usr/vark.old' is kept.\n");
    return -1;
}
