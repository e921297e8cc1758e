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

util::Fd open_if_safe(const char* path) {
    util::Fd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return fd;
    return util::Fd();
}

}  // namespace

util::Fd prepare_root_dir(const char* path, unsigned mode) {
    if (util::Fd fd = open_if_safe(path)) return fd;
    struct stat st;
    if (lstat(path, &st) == 0) {
        syslog(LOG_WARNING, "'%s' is not root's own directory; making it afresh.\n", path);
        if (rm_dir(path) != 0) return util::Fd();
    }
    util::mkdirs(path, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    // Checked again: someone may have got in between the removal and mkdir.
    return open_if_safe(path);
}

bool prepare_download_dir() {
    return static_cast<bool>(prepare_root_dir(settings::kDownloadDir, settings::kDownloadDirMode));
}

std::string download_path(const char* url) {
    const char* slash = strrchr(url, '/');
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", settings::kDownloadDir, slash ? slash + 1 : url);
    return path;
}
