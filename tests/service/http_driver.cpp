// Test driver for the update-service client, run inside a sandbox device.
// It sets the process up the way the program does (library set-up, error
// reporter, device identity) and runs a script of steps separated by ";"
// arguments. The client's own records and the driver's outcome records go to
// the message pipe (-p, standard output by default).
//
//   http_driver [-p fd] [-r reqid] [-o op] [-i install_size] [-c completed]
//               [-l low_speed_seconds] [-t report_timeout] STEP [; STEP]...
//
//   download URL PATH NAME   curl_download; {"driver":"download","rc":R,"bytes":N}
//                            (N: the speed counter afterwards)
//   report URL [BODY]        report_curl with the machine id;
//                            {"driver":"report","rc":R,"ts0":T0,"ts1":T1}
//   error CODE PKG CUR TGT   output_error; "(null)" stands for a null text;
//                            {"driver":"error","ts0":T0,"ts1":T1}
//   speed BRANCH             starts report_speed_thread, detached
//   add BYTES                adds to the speed counter
//   race URL                 starts a detached thread sending report_curl
//                            to URL in a loop
//   bgdownload URL PATH NAME curl_download on a detached thread (the main
//                            thread stays free for the step "fds")
//   fds                      waits for the file /run/fds.go (made by the test
//                            once both requests have reached the service),
//                            then lists the descriptors above 2 that a shell
//                            command holds, started with util::run_shell and
//                            with a plain fork and exec;
//                            {"driver":"fds","sockets":N,"shell":"..","exec":".."}
//                            (each "fd=target ..."; empty when there are none;
//                            a socket's target is socket:tcp or socket:unix)
//   sleep MS
//   stamp FILE               writes the time (seconds since the epoch) to FILE
//   await FILE TEXT N        waits until FILE holds TEXT at least N times
//                            (e.g. the service's request log); exit status 4
//                            when that has not happened within 120 s
//   exit STATUS              returns STATUS from main (default 0 at the end)
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "app/device_query.h"
#include "runtime/messages.h"
#include "runtime/state.h"
#include "sandbox/driver_main.h"
#include "service/http.h"
#include "service/report.h"
#include "service/speed_reporter.h"
#include "util/shell.h"
#include "util/util.h"

namespace {

using driver::Args;

const char* text_arg(const std::string& s) { return s == "(null)" ? nullptr : s.c_str(); }

void record(const std::string& json) { output_json(json.data(), static_cast<long>(json.size())); }

std::string now_text() { return std::to_string(static_cast<long long>(time(nullptr))); }

bool start_detached(void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    bool ok = pthread_create(&t, &attr, fn, arg) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

void* race_loop(void* arg) {
    const char* url = static_cast<const char*>(arg);
    char id[41];
    internal_get_machine_id(id);
    for (;;) report_curl(url, id, "{}");
    return nullptr;
}

size_t occurrences(const std::string& path, const std::string& text) {
    std::string data;
    if (FILE* f = fopen(path.c_str(), "rbe")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        fclose(f);
    }
    size_t count = 0;
    for (size_t at = data.find(text); at != std::string::npos; at = data.find(text, at + text.size()))
        ++count;
    return count;
}

// Waiting for what the service saw, not for a guessed time, keeps the steps
// in step with the reporter however slow the machine is.
bool await_text(const std::string& path, const std::string& text, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (occurrences(path, text) < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct Download {
    std::string url, path, name;
};

void* download_thread(void* arg) {
    auto* d = static_cast<Download*>(arg);
    curl_download(d->url.c_str(), d->path.c_str(), d->name.c_str());
    return nullptr;
}

constexpr const char* kFdsGo = "/run/fds.go";

// The descriptors this process holds that lead to sockets.
int socket_count() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (struct dirent* e = readdir(dir)) {
        char link[256];
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(p.c_str(), link, sizeof link - 1);
        if (len > 0 && std::string(link, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
    }
    closedir(dir);
    return n;
}

// "exec >" moves standard output for good: a plain redirection would have
// the shell keep a saved copy of it above 2 while the command runs.
std::string listing_command(const std::string& file) { return "exec >" + file + "; ls -l /proc/$$/fd; true"; }

// The socket inodes of one /proc/net table (inode in column `column`).
std::string socket_kind(const std::string& inode) {
    struct Table {
        const char* path;
        size_t column;
        const char* kind;
    };
    const Table tables[] = {
        {"/proc/net/tcp", 9, "tcp"}, {"/proc/net/tcp6", 9, "tcp"}, {"/proc/net/unix", 6, "unix"}};
    for (const auto& t : tables) {
        std::string data;
        if (!util::read_file(t.path, data)) continue;
        size_t pos = data.find('\n');  // the heading
        while (pos != std::string::npos && pos + 1 < data.size()) {
            size_t end = data.find('\n', pos + 1);
            std::string line =
                data.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
            pos = end;
            size_t col = 0, i = 0;
            while (i < line.size()) {
                while (i < line.size() && line[i] == ' ') ++i;
                size_t j = line.find(' ', i);
                if (j == std::string::npos) j = line.size();
                if (i < j && col++ == t.column && line.substr(i, j - i) == inode) return t.kind;
                i = j;
            }
        }
    }
    return "other";
}

// The shell's own descriptors above 2 as "fd=target" words, listed by a
// child of the shell into a file (a pipeline would give the shell a pipe).
std::string held_above_2(const std::string& listing) {
    std::string data, out;
    if (!util::read_file(listing, data)) return "no listing";
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(pos, end - pos);
        pos = end + 1;
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        size_t sp = line.rfind(' ', arrow - 1);
        std::string fd = line.substr(sp + 1, arrow - sp - 1);
        if (atoi(fd.c_str()) <= 2) continue;
        std::string target = line.substr(arrow + 4);
        // socket:[inode] becomes socket:tcp or socket:unix (libcurl's own
        // socket pairs, which no callback of the client reaches).
        if (target.rfind("socket:[", 0) == 0)
            target = "socket:" + socket_kind(target.substr(8, target.size() - 9));
        if (!out.empty()) out += ' ';
        out += fd + "=" + target;
    }
    return out;
}

int fds_step() {
    // The test starts the listing once the service has seen both requests:
    // then neither transfer is inside a handshake, where the TLS library
    // holds a CA certificate file open for a moment.
    for (int i = 0; i < 6000 && access(kFdsGo, F_OK) != 0; ++i) usleep(10000);
    int sockets = socket_count();
    const std::string shell_out = "/run/fds.shell", exec_out = "/run/fds.exec";
    util::run_shell(listing_command(shell_out).c_str());
    // Any other child the program starts (dpkg, its own re-run) is made by
    // fork and exec alone: only close-on-exec keeps descriptors from it.
    // Made before the fork: the transfers' threads run on, and a child that
    // allocates may wait for a lock one of them held.
    const std::string exec_listing = listing_command(exec_out);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", exec_listing.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
    record("{\"driver\":\"fds\",\"sockets\":" + std::to_string(sockets) + ",\"shell\":\"" +
           held_above_2(shell_out) + "\",\"exec\":\"" + held_above_2(exec_out) + "\"}");
    return -1;
}

// Runs one step; -1 to go on, else the exit status.
int step(const Args& a) {
    const std::string& c = a[0];
    if (c == "download" && a.size() == 4) {
        int rc = curl_download(a[1].c_str(), a[2].c_str(), a[3].c_str());
        record("{\"driver\":\"download\",\"rc\":" + std::to_string(rc) +
               ",\"bytes\":" + std::to_string(g_report_bytes.load()) + "}");
    } else if (c == "report" && (a.size() == 2 || a.size() == 3)) {
        char id[41];
        internal_get_machine_id(id);
        std::string ts0 = now_text();
        int rc = report_curl(a[1].c_str(), id, a.size() == 3 ? a[2].c_str() : nullptr);
        record("{\"driver\":\"report\",\"rc\":" + std::to_string(rc) + ",\"ts0\":" + ts0 +
               ",\"ts1\":" + now_text() + "}");
    } else if (c == "error" && a.size() == 5) {
        std::string ts0 = now_text();
        output_error(static_cast<int32_t>(strtoll(a[1].c_str(), nullptr, 0)), text_arg(a[2]), text_arg(a[3]),
                     text_arg(a[4]));
        record("{\"driver\":\"error\",\"ts0\":" + ts0 + ",\"ts1\":" + now_text() + "}");
    } else if (c == "speed" && a.size() == 2) {
        // The branch id text is the thread's for the rest of the process.
        if (!start_detached(report_speed_thread, strdup(a[1].c_str()))) return 3;
    } else if (c == "add" && a.size() == 2) {
        g_report_bytes.fetch_add(strtoull(a[1].c_str(), nullptr, 10));
    } else if (c == "race" && a.size() == 2) {
        if (!start_detached(race_loop, strdup(a[1].c_str()))) return 3;
    } else if (c == "bgdownload" && a.size() == 4) {
        if (!start_detached(download_thread, new Download{a[1], a[2], a[3]})) return 3;
    } else if (c == "fds" && a.size() == 1) {
        return fds_step();
    } else if (c == "sleep" && a.size() == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(atol(a[1].c_str())));
    } else if (c == "stamp" && a.size() == 2) {
        FILE* f = fopen(a[1].c_str(), "we");
        if (!f) return 3;
        fprintf(f, "%s\n", now_text().c_str());
        fclose(f);
    } else if (c == "await" && a.size() == 4) {
        if (!await_text(a[1], a[2], strtoul(a[3].c_str(), nullptr, 10))) {
            fprintf(stderr, "http_driver: %s never held \"%s\" %s times\n", a[1].c_str(), a[2].c_str(),
                    a[3].c_str());
            return 4;
        }
    } else if (c == "exit" && a.size() == 2) {
        return atoi(a[1].c_str());
    } else {
        fprintf(stderr, "http_driver: bad step \"%s\" with %zu arguments\n", c.c_str(), a.size() - 1);
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors handed down by the test harness are not the client's;
    // they are kept from children so that "fds" sees only the client's own.
    for (int fd = 3; fd < 1024; ++fd) {
        int fl = fcntl(fd, F_GETFD);
        if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    }
    signal(SIGPIPE, SIG_IGN);
    http_global_init();
    set_report_identity(internal_get_machine_id, URLEncode);
    set_error_reporter(report_error);

    int opt;
    while ((opt = getopt(argc, argv, "+p:r:o:i:c:l:t:")) != -1) {
        switch (opt) {
            case 'p': g_output_pipe = atoi(optarg); break;
            case 'r': g_reqid = optarg; break;
            case 'o': g_op = atoi(optarg); break;
            case 'i': g_install_size = atoll(optarg); break;
            case 'c': g_completed_size = atoll(optarg); break;
            case 'l': http_timeouts().download_low_speed_time = atol(optarg); break;
            case 't': http_timeouts().report_total = atol(optarg); break;
            default: return 2;
        }
    }
    return driver::run_steps(argc, argv, optind, step);
}
