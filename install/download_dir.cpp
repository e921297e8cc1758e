/*
 * Vets the fixed download directory, rebuilds it when it fails the check, and derives a file's
 * place in it from a URL. The same check runs before and after the rebuild, and its last answer is
 * what the caller gets.
 */
#include "install/download_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "settings.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

bool download_dir_is_safe() {
    // Owner and mode are read from the opened descriptor, so they belong to the very directory
    // that was opened.
    util::Fd fd(open(settings::kDownloadDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    return fd && fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool prepare_download_dir() {
    if (download_dir_is_safe()) return true;
    struct stat st;
    // lstat sees a link itself, even a dangling one, so that is removed too. With nothing at the
    // path, removal is skipped.
    if (lstat(settings::kDownloadDir, &st) == 0) {
        syslog(LOG_WARNING, "'%s' is not root's own directory; making it afresh.\n", settings::kDownloadDir);
        if (rm_dir(settings::kDownloadDir) != 0) return false;
    }
    util::mkdirs(settings::kDownloadDir, settings::kDownloadDirMode, static_cast<uid_t>(-1),
                 static_cast<gid_t>(-1));
    // Checked again: someone may have got in between the removal and mkdir.
    return download_dir_is_safe();
}

std::string download_path(const char* url) {
    const char* slash = strrchr(url, '/');
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", settings::kDownloadDir, slash ? slash + 1 : url);
    return path;
}
