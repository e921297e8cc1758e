#include "install/download_dir.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "settings.h"
#include "util/util.h"

bool prepare_download_dir() {
    return static_cast<bool>(prepare_root_dir(settings::kDownloadDir, settings::kDownloadDirMode));
}

std::string download_path(const char* url) {
    const char* slash = strrchr(url, '/');
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", settings::kDownloadDir, slash ? slash + 1 : url);
    return path;
}
