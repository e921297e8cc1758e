/*
 * Resolves a process id to its executable's path through the /proc link.
 */
#include "util/proc.h"

#include <unistd.h>

#include <cstdio>

#include "settings.h"

namespace util {

long get_exe_path_by_pid(pid_t pid, char* buf, size_t size) {
    char link[64];
    snprintf(link, sizeof link, settings::kProcExeFormat, static_cast<int>(pid));
    ssize_t n = readlink(link, buf, size);
    // readlink cuts silently and adds no terminator, so n == size counts as too long.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    buf[n] = '\0';
    return static_cast<long>(n);
}

}  // namespace util
