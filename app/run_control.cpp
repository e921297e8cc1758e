/*
 * Tests marker files and keeps two updating or repairing runs from overlapping, through a record
 * lock on one file. is_running takes the lock and leaves its descriptor in g_lockfile_fd. The lock
 * lasts until unlock_running closes that descriptor or the process ends.
 */
#include "app/run_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/state.h"
#include "settings.h"

bool exists_and_owner_is_root(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && st.st_uid == 0;
}

static struct flock whole_file_write_lock() {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 reaches to the end of the file however far it grows, so an empty file can be locked
    // too.
    fl.l_len = 0;
    fl.l_pid = getpid();
    return fl;
}

int lockfile(int fd) {
    struct flock fl = whole_file_write_lock();
    return fcntl(fd, F_SETLK, &fl);
}

int32_t is_running() {
    g_lockfile_fd = open(settings::kRunLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (g_lockfile_fd < 0) {
        printf("open file %s failed !\n", settings::kRunLockFile);
        return 1;
    }
    if (lockfile(g_lockfile_fd) == 0) {
        char pid[32];
        int n = snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
        // Without the truncation a shorter pid would leave old digits behind: 678 written over
        // 12345 would read 67845.
        if (ftruncate(g_lockfile_fd, 0) == 0 && pwrite(g_lockfile_fd, pid, static_cast<size_t>(n), 0) == n)
            fsync(g_lockfile_fd);
        return 0;
    }
    struct flock fl = whole_file_write_lock();
    // F_GETLK fills fl with the holder's lock, or sets F_UNLCK if it was released meanwhile; then
    // nothing is printed, but the result is still 1.
    if (fcntl(g_lockfile_fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        printf("corvane has been run, pid = %d.\n", static_cast<int>(fl.l_pid));
    close(g_lockfile_fd);
    g_lockfile_fd = -1;
    return 1;
}

void unlock_running() {
    if (g_lockfile_fd >= 0) close(g_lockfile_fd);
    g_lockfile_fd = -1;
}
