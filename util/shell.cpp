/*
 * Runs a shell command in a forked child and waits for it, with the parent's interrupt and quit
 * handling suspended meanwhile. The child restores those dispositions and sheds inherited
 * descriptors before its exec.
 */
#include "util/shell.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace util {

void close_from(int lowest) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    // Reached also when the call above fails at run time; sysconf gives -1 for no fixed limit,
    // hence the fallback bound.
    for (long fd = lowest; fd < (max > 0 ? max : 65536); ++fd) close(static_cast<int>(fd));
}

int run_shell(const char* command) {
    // As system(3): the caller ignores interrupt and quit while it waits,
    // and the child gets the dispositions the caller had.
    struct sigaction ignore = {}, old_int = {}, old_quit = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);

    pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        close_from(3);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        // _exit skips the atexit handlers and stdio flushing copied from the parent.
        _exit(127);
    }
    int status = -1;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return status;
}

}  // namespace util
