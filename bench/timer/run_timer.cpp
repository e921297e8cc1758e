// run_timer -o FILE COMMAND [ARGS...]
//
// Runs COMMAND and writes one line to FILE:
//
//   wall_s cpu_s own_cpu_s own_peak_kib peak_kib status
//
// wall_s: from the fork to the reaped exit; cpu_s: user + system time of the
// command and every child it waited for; own_cpu_s and own_peak_kib: the
// command's process alone (not its children), read from /proc while the
// process is held at its exit by ptrace, so nothing the program itself does
// is timed or changed; peak_kib: the largest resident size among the process
// and its children (wait4); status: the exit status, or 128 + the signal.
//
// Only the started process is traced, not its children, and it stops only at
// its exit and at signals, so the measuring costs a few context switches.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long hwm_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

// utime + stime of the process alone, in seconds.
double own_cpu_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    unsigned long long utime = 0, stime = 0;
    for (int f = 3; f <= 15 && rest >> field; ++f) {
        if (f == 14) utime = std::stoull(field);
        if (f == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || strcmp(argv[1], "-o") != 0) {
        fprintf(stderr, "usage: run_timer -o FILE COMMAND [ARGS...]\n");
        return 2;
    }
    const char* out_path = argv[2];
    double t0 = now_s();
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return 2;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    long own_peak = -1;
    double own_cpu = -1;
    struct rusage ru {};
    for (;;) {
        if (wait4(pid, &st, 0, &ru) != pid) return 2;
        if (WIFEXITED(st) || WIFSIGNALED(st)) break;
        if (!WIFSTOPPED(st)) continue;
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        if (sig == SIGTRAP && event == PTRACE_EVENT_EXIT) {
            own_peak = hwm_kib(pid);
            own_cpu = own_cpu_s(pid);
            sig = 0;
        } else if (sig == SIGTRAP && event != 0) {
            sig = 0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
    }
    double wall = now_s() - t0;
    int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The reaped child's usage includes that of the children it waited for.
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    FILE* f = fopen(out_path, "we");
    if (!f) return 2;
    fprintf(f, "%.6f %.6f %.6f %ld %ld %d\n", wall, cpu, own_cpu, own_peak, ru.ru_maxrss, status);
    fclose(f);
    return 0;
}
