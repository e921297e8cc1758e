// corvane-watch: runs corvane with a pipe of its own as the message
// descriptor and shows its records to a person, or one a line (--json).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "settings.h"
#include "tools/corvane-watch/history.h"
#include "tools/corvane-watch/record_reader.h"
#include "tools/corvane-watch/view.h"
#include "util/raii.h"

namespace {

constexpr const char* kProgram = "corvane";

void usage(FILE* f) {
    fprintf(f,
            "usage: corvane-watch [--json] [--] CORVANE-OPTIONS...\n"
            "       corvane-watch --last\n"
            "Runs corvane (found on PATH) with its messages on a pipe of its own and shows them:\n"
            "progress bars on a terminal, plain lines otherwise, one JSON record a line with --json.\n"
            "Exits with corvane's status. --last shows the last run started through corvane-watch.\n"
            "See corvane-watch(1).\n");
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

// The signal waiting on sigfd, taken off it (0 when none could be read).
int take_signal(int sigfd) {
    struct signalfd_siginfo si;
    return read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) ? static_cast<int>(si.ssi_signo)
                                                                          : 0;
}

// Waits for the child: 0 once it is reaped (its status in status), or the
// signal that came first. The pipes have closed, so the end is near, but a
// signal still only stops the watching.
int wait_child(pid_t pid, int sigfd, int& status) {
    // The system call itself, as the program's child runner makes it:
    // bookworm's arm64 cross headers declare pidfd_open without C linkage.
    util::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        if (pidfd) {
            struct pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {sigfd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) pidfd.reset();
            if (fds[1].revents & POLLIN) {
                if (int signo = take_signal(sigfd)) return signo;
            }
            if (!(fds[0].revents & POLLIN) && pidfd) continue;
        }
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return 0;
        if (r < 0 && errno != EINTR) {
            perror("corvane-watch: waitpid");
            status = 1 << 8;
            return 0;
        }
    }
}

// A diagnostic line without the blanks at its end; empty when blank.
std::string trimmed(const std::string& line) {
    size_t end = line.find_last_not_of("\r \t");
    return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    int first = 1;
    for (; first < argc; ++first) {
        std::string a = argv[first];
        if (a == "--json") {
            json = true;
        } else if (a == "--last") {
            std::string text;
            bool ok = watch::describe_last(settings::kWatchHistoryFile, text);
            printf("last run through corvane-watch: %s\n", text.c_str());
            return ok ? 0 : 1;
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
    watch::HistoryEntry history;
    history.start = time(nullptr);
    history.args = args;
    const auto started = std::chrono::steady_clock::now();

    // An interrupt arrives as a readable descriptor among the pipes, so it
    // is seen whatever the loop is doing. So does SIGTERM: when corvane asks
    // for a restart, the system going down stops the watcher before corvane
    // exits, and the result it has already sent is still shown.
    sigset_t interrupt, old_mask;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigaddset(&interrupt, SIGTERM);
    sigprocmask(SIG_BLOCK, &interrupt, &old_mask);
    util::Fd sigfd(signalfd(-1, &interrupt, SFD_CLOEXEC));
    if (!sigfd) {
        perror("corvane-watch: signalfd");
        return 1;
    }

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
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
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
    // Diagnostics go where a person looks: among the bars when the
    // terminal shows both, on standard error otherwise (standard output may
    // be a script's input, standard error a log).
    const bool diag_inline = mode == watch::Mode::kBars && isatty(STDERR_FILENO);
    const int diag_out = diag_inline ? STDOUT_FILENO : STDERR_FILENO;
    auto show_diagnostic = [&](const std::string& line, std::string& out) {
        if (diag_inline)
            view.diagnostic(line, out);
        else
            watch::View::plain_diagnostic(line, out);
    };
    std::string malformed;
    std::string diag_line;
    std::string last_diag;  // the last line corvane wrote on its standard output or error
    int signo = 0;          // the signal that ended the watching

    struct pollfd fds[3] = {{msg[0], POLLIN, 0}, {diag[0], POLLIN, 0}, {sigfd.get(), POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0 && !signo) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            perror("corvane-watch: poll");
            break;
        }
        if ((fds[2].revents & POLLIN) && (signo = take_signal(sigfd.get())) != 0) break;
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
                    show_diagnostic(diag_line, out);
                    put(diag_out, out);
                    if (std::string l = trimmed(diag_line); !l.empty()) last_diag = l;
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
                    std::string line = diag_line.substr(0, nl);
                    show_diagnostic(line, out);
                    if (std::string l = trimmed(line); !l.empty()) last_diag = l;
                    diag_line.erase(0, nl + 1);
                }
                put(diag_out, out);
            }
        }
    }

    // The result as corvane gave it, shown and kept in the history.
    auto show_result = [&](int code) {
        std::string out;
        view.finish(last_diag, code, out);
        put(STDOUT_FILENO, out);
        history.text = !malformed.empty() && !view.saw_result() ? malformed : view.result_text();
        history.result = view.failed() ? "fail" : view.saw_result() ? "succ" : "none";
        history.error_code = view.error_code();
    };
    int code = 0;
    if (!signo) {
        if (malformed.empty() && !reader.finish()) {
            malformed = reader.error();
            fprintf(stderr, "corvane-watch: %s\n", malformed.c_str());
        }
        int status = 0;
        signo = wait_child(pid, sigfd.get(), status);
        if (!signo) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (WIFSIGNALED(status))
                fprintf(stderr, "corvane-watch: corvane was killed by signal %d\n", WTERMSIG(status));
            if (!malformed.empty() && code == 0) code = 1;
            show_result(code);
        }
    }
    if (signo == SIGTERM && view.saw_result()) {
        // Stopped after the result, as when the device restarts: the result
        // stands, though corvane's own exit was not seen.
        code = 128 + SIGTERM;
        show_result(code);
    } else if (signo) {
        // Only the watching stops: corvane is in a process group of its own
        // and goes on writing into pipes nobody reads (it ignores SIGPIPE).
        code = 128 + signo;
        std::string line = "corvane goes on in the background (pid " + std::to_string(pid) +
                           "); see journalctl -t " + settings::kLogIdent;
        std::string out;
        view.final_line(line, out);
        put(mode == watch::Mode::kJson ? STDERR_FILENO : STDOUT_FILENO, out);
        history.result = "interrupted";
        history.text = "watching interrupted; " + line;
    }
    history.status = code;
    history.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    watch::append_history(settings::kWatchHistoryDir, settings::kWatchHistoryFile,
                          watch::history_line(history));
    return code;
}
