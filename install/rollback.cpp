#include "install/rollback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"
#include "util/shell.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

constexpr char kUnitText[] =
    "[Unit]\n"
    "Description=vark corvane service\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/usr/vark.old/bin/corvane -R\n"
    "RemainAfterExit=yes\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

void restore_status_file() {
    if (!exists(settings::kDpkgStatusBak)) return;
    rename(settings::kDpkgStatus, settings::kDpkgStatusBak2);
    rename(settings::kDpkgStatusBak, settings::kDpkgStatus);
    if (!exists(settings::kDpkgStatus)) {
        rename(settings::kDpkgStatusBak2, settings::kDpkgStatus);
        return;
    }
    // dpkg must accept the restored copy, or the file that was in place
    // before the rollback comes back.
    if (util::run_shell(settings::kDpkgListCommand) == 0)
        remove(settings::kDpkgStatusBak2);
    else
        rename(settings::kDpkgStatusBak2, settings::kDpkgStatus);
}

void restore_tree() {
    for (unsigned tries = 0; exists(settings::kVarkOldDir); ++tries) {
        if (tries == settings::kRestoreMaxTries) {
            syslog(LOG_ERR, "giving up restoring '%s' after %u attempts.\n", settings::kVarkOldDir, tries);
            return;
        }
        if (rm_dir(settings::kVarkDir) != 0)
            syslog(LOG_ERR, "failed to delete '/usr/vark'.\n");
        else
            syslog(LOG_INFO, "'/usr/vark' deleted.\n");
        if (exists(settings::kVarkDir)) {
            rm_dir(settings::kVarkDeleteDir);
            if (rename(settings::kVarkDir, settings::kVarkDeleteDir) != 0)
                syslog(LOG_ERR, "failed to rename '/usr/vark' to '/usr/vark.delete'.\n");
        }
        if (rename(settings::kVarkOldDir, settings::kVarkDir) == 0) {
            syslog(LOG_INFO, "restoring vark old version successful.\n");
            return;
        }
        syslog(LOG_ERR, "failed to rename '%s' to '/usr/vark'\n", settings::kVarkOldDir);
        usleep(settings::kRestoreRetryMillis * 1000);
    }
}

}  // namespace

bool enable_corvane_service() {
    {
        util::Fd fd(open(settings::kRestoreUnitFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return false;
        const size_t len = sizeof kUnitText - 1;
        if (write(fd.get(), kUnitText, len) != static_cast<ssize_t>(len)) return false;
        fsync(fd.get());
    }
    if (util::run_shell(settings::kRestoreUnitEnable) != 0) return false;
    sync();
    return true;
}

int disable_corvane_service() {
    // Its status does not matter: the unit file goes either way.
    [[maybe_unused]] int status = util::run_shell(settings::kRestoreUnitDisable);
    return remove(settings::kRestoreUnitFile) == 0 ? 0 : -1;
}

void restore_vark_old(int move_tree) {
    syslog(LOG_INFO, "restoring vark old version...\n");
    restore_status_file();
    if (move_tree) restore_tree();
    disable_corvane_service();
    sync();
}
