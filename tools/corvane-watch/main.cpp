// corvane-watch: runs corvane with a pipe of its own as the message
// descriptor and shows its records to a person, or one a line (--json).
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/corvane-watch/record_reader.h"
#include "tools/corvane-watch/view.h"

namespace {

constexpr const char* kProgram = "corvane";

void usage(FILE* f) {
    fprintf(f,
            "usage: corvane-watch [--json] [--] CORVANE-OPTIONS...\n"
            "Runs corvane (found on PATH) with its messages on a pipe of its own and shows them:\n"
            "progress bars on a terminal, plain lines otherwise, one JSON record a line with --json.\n"
            "Exits with corvane's status.\n");
}

// Writes everything, giving up quietly when the reader has gone: the
// watcher must go on draining corvane's pipes whatever happens to its own
// output.
void put(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

// corvane runs a check when none of its options asks for an update or a
// repair; the options are read as its own getopt reads them.
bool is_check_run(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') continue;
        for (size_t j = 1; j < a.size(); ++j) {
            char c = a[j];
            if (c == 'u' || c == 'f') return false;
            if (c == 'r' || c == 'p') {
                if (j + 1 == a.size()) ++i;  // the argument is the next word
                break;
            }
        }
    }
    return true;
}

int terminal_width() {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    int first = 1;
    for (; first < argc; ++first) {
        std::string a = argv[first];
        if (a == "--json") {
            json = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--") {
            ++first;
            break;
        } else if (a.rfind("--", 0) == 0) {
            fprintf(stderr, "corvane-watch: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else {
            break;
        }
    }
    std::vector<std::string> args(argv + first, argv + argc);
    signal(SIGPIPE, SIG_IGN);

    int msg[2], diag[2];
    if (pipe2(msg, O_CLOEXEC) != 0 || pipe2(diag, O_CLOEXEC) != 0) {
        perror("corvane-watch: pipe");
        return 1;
    }
    // The records arrive on the descriptor named last, so that no -p of the
    // caller's can take them elsewhere.
    std::string pipe_fd = std::to_string(msg[1]);
    std::vector<char*> cargv;
    cargv.push_back(const_cast<char*>(kProgram));
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(const_cast<char*>("-p"));
    cargv.push_back(pipe_fd.data());
    cargv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        perror("corvane-watch: fork");
        return 1;
    }
    if (pid == 0) {
        // A process group of its own: an interrupt typed at the terminal
        // stops the watching, never an installation in progress.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        dup2(diag[1], STDOUT_FILENO);
        dup2(diag[1], STDERR_FILENO);
        fcntl(msg[1], F_SETFD, 0);
        execvp(kProgram, cargv.data());
        dprintf(STDERR_FILENO, "corvane-watch: cannot run %s: %s\n", kProgram, strerror(errno));
        _exit(127);
    }
    close(msg[1]);
    close(diag[1]);

    const watch::Mode mode = json                    ? watch::Mode::kJson
                             : isatty(STDOUT_FILENO) ? watch::Mode::kBars
                                                     : watch::Mode::kLines;
    watch::View view(mode, is_check_run(args), terminal_width());
    watch::RecordReader reader;
    // Diagnostics go where a person looks: among the bars on a terminal, on
    // standard error otherwise (standard output may be a script's input).
    const int diag_out = mode == watch::Mode::kBars ? STDOUT_FILENO : STDERR_FILENO;
    std::string malformed;
    std::string diag_line;

    struct pollfd fds[2] = {{msg[0], POLLIN, 0}, {diag[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            perror("corvane-watch: poll");
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
                if (k == 1 && !diag_line.empty()) {
                    std::string out;
                    view.diagnostic(diag_line, out);
                    put(diag_out, out);
                    diag_line.clear();
                }
                continue;
            }
            std::string out;
            if (k == 0) {
                // After a malformed stream the rest is read and dropped, so
                // corvane never blocks on a full pipe.
                if (!malformed.empty()) continue;
                std::vector<watch::Record> recs;
                bool ok = reader.feed(buf, static_cast<size_t>(n), recs);
                for (const auto& r : recs) {
                    if (!view.record(r, out, malformed)) break;
                }
                if (!ok && malformed.empty()) malformed = reader.error();
                put(STDOUT_FILENO, out);
                if (!malformed.empty()) fprintf(stderr, "corvane-watch: %s\n", malformed.c_str());
            } else {
                diag_line.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = diag_line.find('\n')) != std::string::npos) {
                    view.diagnostic(diag_line.substr(0, nl), out);
                    diag_line.erase(0, nl + 1);
                }
                put(diag_out, out);
            }
        }
    }
    if (malformed.empty() && !reader.finish()) {
        malformed = reader.error();
        fprintf(stderr, "corvane-watch: %s\n", malformed.c_str());
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            perror("corvane-watch: waitpid");
            return 1;
        }
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFSIGNALED(status))
        fprintf(stderr, "corvane-watch: corvane was killed by signal %d\n", WTERMSIG(status));
    if (!malformed.empty() && code == 0) return 1;
    return code;
}
