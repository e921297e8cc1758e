// Started as a child by the tests: writes what it was given to the file
// named by its first argument, one item a line:
//   env <entry>                  each environment entry, in order
//   fd <n> <target> <r|w|rw>[a]  each open descriptor, its target and mode
//   sigign <hex>                 the ignored-signal mask
//   pipe ok|<errno name>         with a second argument FD: whether a
//                                record could be written to FD
// and writes "probe stderr" to its standard error.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string out;
    for (char** e = environ; *e; ++e) out += std::string("env ") + *e + "\n";
    if (DIR* d = opendir("/proc/self/fd")) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            int fd = atoi(e->d_name);
            if (fd == dirfd(d)) continue;
            char target[4096] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
            int fl = fcntl(fd, F_GETFL);
            int acc = fl & O_ACCMODE;
            out += "fd " + std::to_string(fd) + " " + target + " " +
                   (acc == O_RDONLY   ? "r"
                    : acc == O_WRONLY ? "w"
                                      : "rw") +
                   ((fl & O_APPEND) ? "a" : "") + "\n";
        }
        closedir(d);
    }
    if (FILE* s = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, s))
            if (strncmp(line, "SigIgn:", 7) == 0) out += "sigign " + std::string(line + 8);
        fclose(s);
    }
    if (argc > 2) {
        const char rec[] = "16,{\"probe\":\"pipe\"}";
        ssize_t n = write(atoi(argv[2]), rec, sizeof rec - 1);
        out += std::string("pipe ") +
               (n == static_cast<ssize_t>(sizeof rec - 1) ? "ok" : strerrorname_np(errno)) + "\n";
    }
    const char err[] = "probe stderr\n";
    if (write(2, err, sizeof err - 1) < 0) out += "stderr failed\n";
    FILE* f = fopen(argv[1], "w");
    if (!f) return 3;
    fputs(out.c_str(), f);
    return fclose(f) == 0 ? 0 : 3;
}
