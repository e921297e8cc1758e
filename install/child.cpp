#include "install/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "runtime/messages.h"
#include "runtime/state.h"
#include "settings.h"
#include "util/raii.h"
#include "util/shell.h"

namespace {

// Standard streams of a child that holds nothing else. Each open lands on the
// lowest free number, so the order makes them 0, 1 and 2; a child that cannot
// have them is not started at all.
void give_standard_streams(const char* err_path, int err_flags) {
    util::close_from(0);
    if (open(settings::kDevNull, O_RDONLY) != 0) _exit(1);
    if (open(settings::kDevNull, O_WRONLY) != 1) _exit(1);
    if (open(err_path, err_flags, 0644) != 2) _exit(1);
}

// Starts the child; -1 when fork fails. Between fork and exec the child runs
// only async-signal-safe calls: the speed reporter thread may hold any lock.
pid_t start(const char* file, char* const argv[], bool keep_fds, bool dpkg) {
    // Our buffered lines go out before anything the child writes to them.
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (dpkg) {
        give_standard_streams(settings::kDpkgErrorLog, O_WRONLY | O_CREAT | O_APPEND);
        execvpe(file, argv, const_cast<char* const*>(settings::kDpkgEnvironment));
    } else {
        if (!keep_fds) give_standard_streams(settings::kDevNull, O_WRONLY);
        execvp(file, argv);
    }
    _exit(1);
}

int finish(int status, const char* file) {
    if (!WIFEXITED(status)) return -1;
    int code = WEXITSTATUS(status);
    if (code == 0)
        printf("[[ WEXITSTATUS: %d %s ]]\n", code, file);
    else
        printf("\x1b[0;31m[[ WEXITSTATUS: %d %s ]]\x1b[0m\n", code, file);
    return code;
}

int lost_child(const char* file) {
    printf("\x1b[0;31m[[ ECHILD %s ]]\x1b[0m\n", file);
    return -1;
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until the monotonic deadline, or until the child behind pidfd ends
// (pidfd may be none: then the whole time).
void wait_until(const util::Fd& pidfd, int64_t deadline_ms) {
    for (int64_t left; (left = deadline_ms - now_ms()) > 0;) {
        if (pidfd) {
            struct pollfd p = {pidfd.get(), POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r > 0) return;
            if (r < 0 && errno != EINTR) return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
        }
    }
}

uint64_t grow_estimate(uint64_t estimate, uint64_t size) {
    if (size == 0) return 0;
    if (size - estimate <= settings::kDpkgEstimateStep) return size - 1;
    return estimate + settings::kDpkgEstimateStep;
}

void send_total_percent(uint64_t estimate) {
    int64_t in_progress = static_cast<int64_t>(std::min<uint64_t>(estimate, INT64_MAX));
    std::string msg = format_message("{\"totalPercent\":%d,\"reqid\":\"%s\"}", total_percent(in_progress),
                                     to_json_string(g_reqid).c_str());
    output_json(msg.data(), static_cast<long>(msg.size()));
}

}  // namespace

int forkexecvp(const char* file, char* const argv[], unsigned flags) {
    pid_t pid = start(file, argv, (flags & kForkKeepFds) != 0, false);
    if (pid < 0) return -1;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return finish(status, file);
        if (r < 0 && errno == ECHILD) return lost_child(file);
    }
}

int forkexecvp_dpkg(const char* file, char* const argv[], uint64_t size) {
    pid_t pid = start(file, argv, false, true);
    if (pid < 0) return -1;
    // dpkg's end is noticed through its pidfd at once; the progress messages
    // keep their 2-second ticks: none at the first, one at every further
    // tick the child is still running. Without a pidfd the ticks alone
    // notice the end.
    util::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    const int64_t period_ms = static_cast<int64_t>(settings::kDpkgPollSeconds) * 1000;
    uint64_t estimate = 0;
    unsigned ticks = 0;
    int64_t next_tick = now_ms();
    int status = 0;
    for (;;) {
        const bool tick = now_ms() >= next_tick;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return finish(status, file);
        if (r < 0 && errno == ECHILD) return lost_child(file);
        if (tick) {
            if (r == 0 && ticks != 0) {
                estimate = grow_estimate(estimate, size);
                send_total_percent(estimate);
            }
            ++ticks;
            next_tick = now_ms() + period_ms;
        } else if (r == 0) {
            // Woken before the tick by a child that has not ended: the
            // pidfd cannot be trusted, the ticks take over.
            pidfd.reset();
        }
        wait_until(pidfd, next_tick);
    }
}
