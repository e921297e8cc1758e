/* A preloaded library that cuts a run off the way a power loss does.
 *
 * Every call that changes the disk or starts a program, in the updater and
 * in every child it starts (dpkg, shell commands, self-tests), takes the next
 * number from one counter in a shared file. The call numbered "at" is not
 * made: the whole process group is killed just before it, so everything
 * stops at once, as with a power cut, rather than one process dying while
 * the others go on.
 *
 * The library is loaded into every program of a test device through
 * /etc/ld.so.preload, since dpkg's children get a fixed environment. It
 * counts only in the session named by its control file, /run/crashpoint,
 * one line: "<session id> <counter file> <at> <log file>" (at 0: count only),
 * optionally followed by "sizes": each fdatasync line then ends with
 * "size=<bytes>", the file's length as it is flushed.
 *
 * Two more forms serve the booted devices of tests/vm and change nothing for
 * the others: "cg=<unit>" in place of the session id counts in every process
 * of that systemd unit's control group (the boot-time restore and its
 * children, whose session is systemd's to choose), and a field
 * "notice=<port>" (a virtio-serial port). With a port, call "at" is not
 * killed but announced there ("CUT <n> <op> <path>", written with raw system
 * calls, not counted) and the process group stopped with SIGSTOP: the host
 * stops the whole machine on the notice and then pulls its plug, so the
 * kernel's page cache and the disks' caches are lost as in a power cut.
 * The log receives one line a counted call, "<n> <pid> <op> <path>[ <path2>]",
 * the last one "<n> <pid> KILL <op> ..." when the run was cut off.
 *
 * The ops logged: create (a new file), trunc (an existing file emptied),
 * open (for writing, not emptied), write, rename, unlink, rmdir, mkdir,
 * link, symlink, fsync, fdatasync, sync, setflags, truncate, exec. The
 * power-loss model of the tests reads the flush points from this log.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static _Atomic uint64_t* counter;
static uint64_t kill_at;
static int log_fd = -1;
static char log_path[PATH_MAX];
static char notice_path[PATH_MAX];
static int ready;
static int log_sizes;

/* Whether this process belongs to the control group of the systemd unit
 * named (a line of /proc/self/cgroup ending in "/<unit>"). */
static int in_unit(const char* unit) {
    char text[4096];
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t len = syscall(SYS_read, fd, text, sizeof text - 1);
    syscall(SYS_close, fd);
    if (len <= 0) return 0;
    text[len] = '\0';
    size_t ul = strlen(unit);
    for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        size_t ll = strlen(line);
        if (ll > ul && line[ll - ul - 1] == '/' && strcmp(line + ll - ul, unit) == 0) return 1;
    }
    return 0;
}

/* A descriptor above the range programs use, so none reuses it by accident;
 * a child that closes every descriptor before its exec gets it back. */
static void open_log(void) {
    int l = (int)syscall(SYS_openat, AT_FDCWD, log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (l >= 0) {
        log_fd = fcntl(l, F_DUPFD_CLOEXEC, 900);
        syscall(SYS_close, l);
    }
}

static void setup(void) {
    if (ready) return;
    ready = 1;
    char conf[3 * PATH_MAX];
    int cfd = (int)syscall(SYS_openat, AT_FDCWD, "/run/crashpoint", O_RDONLY | O_CLOEXEC);
    if (cfd < 0) return;
    ssize_t len = syscall(SYS_read, cfd, conf, sizeof conf - 1);
    syscall(SYS_close, cfd);
    if (len <= 0) return;
    conf[len] = '\0';
    char who[PATH_MAX];
    unsigned long long at = 0;
    char counter_path[PATH_MAX], extra[2][PATH_MAX];
    extra[0][0] = extra[1][0] = '\0';
    if (sscanf(conf, "%4095s %4095s %llu %4095s %4095s %4095s", who, counter_path, &at, log_path, extra[0],
               extra[1]) < 4)
        return;
    for (int i = 0; i < 2; ++i) {
        if (strcmp(extra[i], "sizes") == 0) log_sizes = 1;
        if (strncmp(extra[i], "notice=", 7) == 0) snprintf(notice_path, sizeof notice_path, "%s", extra[i] + 7);
    }
    if (strncmp(who, "cg=", 3) == 0) {
        if (!in_unit(who + 3)) return;
    } else if (getsid(0) != (pid_t)strtol(who, NULL, 10)) {
        return;
    }
    int fd = (int)syscall(SYS_openat, AT_FDCWD, counter_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    syscall(SYS_close, fd);
    if (p == MAP_FAILED) return;
    counter = (_Atomic uint64_t*)p;
    kill_at = at;
    open_log();
}

__attribute__((constructor)) static void init(void) { setup(); }

/* Absolute form of a path given relative to dirfd (or the working folder). */
static void resolve(int dirfd, const char* path, char* out, size_t size) {
    if (!path) {
        snprintf(out, size, "?");
        return;
    }
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char base[PATH_MAX] = "";
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) base[0] = '\0';
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        base[n > 0 ? n : 0] = '\0';
    }
    snprintf(out, size, "%s/%s", base, path);
}

static void fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

/* Takes the next number; at the chosen one the group dies before the call. */
static void count(const char* op, const char* a, const char* b) {
    setup();
    if (!counter) return;
    int saved = errno;
    uint64_t n = atomic_fetch_add(counter, 1) + 1;
    int stop = kill_at && n >= kill_at;
    {
        char line[2 * PATH_MAX + 128];
        int len = snprintf(line, sizeof line, "%llu %d %s%s %s%s%s\n", (unsigned long long)n, (int)getpid(),
                           stop ? "KILL " : "", op, a ? a : "-", b ? " " : "", b ? b : "");
        if (len > (int)sizeof line) len = (int)sizeof line;
        if (syscall(SYS_write, log_fd, line, (size_t)len) < 0 && errno == EBADF) {
            open_log();
            syscall(SYS_write, log_fd, line, (size_t)len);
        }
    }
    if (stop) {
        if (notice_path[0]) {
            char line[PATH_MAX + 64];
            int len = snprintf(line, sizeof line, "CUT %llu %s %s\n", (unsigned long long)n, op, a ? a : "-");
            if (len >= (int)sizeof line) len = (int)sizeof line - 1;
            /* The port takes one opener at a time: the harness may be
             * writing to it for a moment. */
            for (int i = 0; i < 200; ++i) {
                int p = (int)syscall(SYS_openat, AT_FDCWD, notice_path, O_WRONLY | O_CLOEXEC);
                if (p >= 0) {
                    syscall(SYS_write, p, line, (size_t)len);
                    syscall(SYS_close, p);
                    break;
                }
                usleep(10 * 1000);
            }
            kill(0, SIGSTOP);
        } else {
            kill(0, SIGKILL);
        }
        for (;;) pause();
    }
    errno = saved;
}

#define REAL(name, ret, ...)                                                 \
    static ret (*real_##name)(__VA_ARGS__);                                  \
    if (!real_##name) real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

static int is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

static void count_open(int dirfd, const char* path, int flags) {
    if (!(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))) return;
    char abs[PATH_MAX];
    resolve(dirfd, path, abs, sizeof abs);
    struct stat st;
    int existed = fstatat(dirfd, path, &st, 0) == 0;
    const char* op = !existed && (flags & O_CREAT) ? "create" : (flags & O_TRUNC) ? "trunc" : "open";
    count(op, abs, NULL);
}

int open(const char* path, int flags, ...) {
    REAL(open, int, const char*, int, ...);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    count_open(AT_FDCWD, path, flags);
    return real_open(path, flags, mode);
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
    REAL(openat, int, int, const char*, int, ...);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    count_open(dirfd, path, flags);
    return real_openat(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int creat(const char* path, mode_t mode) {
    REAL(creat, int, const char*, mode_t);
    count_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC);
    return real_creat(path, mode);
}
int creat64(const char* path, mode_t mode) __attribute__((alias("creat")));

static int fopen_flags(const char* mode) {
    int flags = 0;
    if (strchr(mode, 'w')) flags |= O_WRONLY | O_CREAT | O_TRUNC;
    if (strchr(mode, 'a')) flags |= O_WRONLY | O_CREAT;
    if (strchr(mode, '+')) flags |= O_RDWR;
    return flags;
}

FILE* fopen(const char* path, const char* mode) {
    REAL(fopen, FILE*, const char*, const char*);
    count_open(AT_FDCWD, path, fopen_flags(mode));
    return real_fopen(path, mode);
}
FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

ssize_t write(int fd, const void* buf, size_t n) {
    REAL(write, ssize_t, int, const void*, size_t);
    if (fd != log_fd && is_regular(fd)) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        count("write", p, NULL);
    }
    return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    REAL(pwrite, ssize_t, int, const void*, size_t, off_t);
    if (is_regular(fd)) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        count("write", p, NULL);
    }
    return real_pwrite(fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    REAL(writev, ssize_t, int, const struct iovec*, int);
    if (is_regular(fd)) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        count("write", p, NULL);
    }
    return real_writev(fd, iov, cnt);
}

size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
    REAL(fwrite, size_t, const void*, size_t, size_t, FILE*);
    int fd = fileno(f);
    if (fd >= 0 && is_regular(fd)) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        count("write", p, NULL);
    }
    return real_fwrite(buf, size, n, f);
}

static void count2(const char* op, int d1, const char* a, int d2, const char* b) {
    char x[PATH_MAX], y[PATH_MAX];
    resolve(d1, a, x, sizeof x);
    if (b) resolve(d2, b, y, sizeof y);
    count(op, x, b ? y : NULL);
}

int rename(const char* a, const char* b) {
    REAL(rename, int, const char*, const char*);
    count2("rename", AT_FDCWD, a, AT_FDCWD, b);
    return real_rename(a, b);
}
int renameat(int d1, const char* a, int d2, const char* b) {
    REAL(renameat, int, int, const char*, int, const char*);
    count2("rename", d1, a, d2, b);
    return real_renameat(d1, a, d2, b);
}
int renameat2(int d1, const char* a, int d2, const char* b, unsigned flags) {
    REAL(renameat2, int, int, const char*, int, const char*, unsigned);
    count2("rename", d1, a, d2, b);
    return real_renameat2(d1, a, d2, b, flags);
}
int unlink(const char* p) {
    REAL(unlink, int, const char*);
    count2("unlink", AT_FDCWD, p, 0, NULL);
    return real_unlink(p);
}
int unlinkat(int d, const char* p, int flags) {
    REAL(unlinkat, int, int, const char*, int);
    count2(flags & AT_REMOVEDIR ? "rmdir" : "unlink", d, p, 0, NULL);
    return real_unlinkat(d, p, flags);
}
int rmdir(const char* p) {
    REAL(rmdir, int, const char*);
    count2("rmdir", AT_FDCWD, p, 0, NULL);
    return real_rmdir(p);
}
int remove(const char* p) {
    REAL(remove, int, const char*);
    count2("unlink", AT_FDCWD, p, 0, NULL);
    return real_remove(p);
}
int mkdir(const char* p, mode_t m) {
    REAL(mkdir, int, const char*, mode_t);
    count2("mkdir", AT_FDCWD, p, 0, NULL);
    return real_mkdir(p, m);
}
int mkdirat(int d, const char* p, mode_t m) {
    REAL(mkdirat, int, int, const char*, mode_t);
    count2("mkdir", d, p, 0, NULL);
    return real_mkdirat(d, p, m);
}
int link(const char* a, const char* b) {
    REAL(link, int, const char*, const char*);
    count2("link", AT_FDCWD, a, AT_FDCWD, b);
    return real_link(a, b);
}
int linkat(int d1, const char* a, int d2, const char* b, int flags) {
    REAL(linkat, int, int, const char*, int, const char*, int);
    count2("link", d1, a, d2, b);
    return real_linkat(d1, a, d2, b, flags);
}
int symlink(const char* a, const char* b) {
    REAL(symlink, int, const char*, const char*);
    count2("symlink", AT_FDCWD, b, 0, NULL);
    return real_symlink(a, b);
}
int symlinkat(const char* a, int d, const char* b) {
    REAL(symlinkat, int, const char*, int, const char*);
    count2("symlink", d, b, 0, NULL);
    return real_symlinkat(a, d, b);
}
int truncate(const char* p, off_t len) {
    REAL(truncate, int, const char*, off_t);
    count2("truncate", AT_FDCWD, p, 0, NULL);
    return real_truncate(p, len);
}
int ftruncate(int fd, off_t len) {
    REAL(ftruncate, int, int, off_t);
    char p[PATH_MAX];
    fd_path(fd, p, sizeof p);
    count("truncate", p, NULL);
    return real_ftruncate(fd, len);
}

int fsync(int fd) {
    REAL(fsync, int, int);
    char p[PATH_MAX];
    fd_path(fd, p, sizeof p);
    count("fsync", p, NULL);
    return real_fsync(fd);
}
int fdatasync(int fd) {
    REAL(fdatasync, int, int);
    char p[PATH_MAX];
    fd_path(fd, p, sizeof p);
    char size[40] = "";
    struct stat st;
    if (log_sizes && fstat(fd, &st) == 0) snprintf(size, sizeof size, "size=%lld", (long long)st.st_size);
    count("fdatasync", p, size[0] ? size : NULL);
    return real_fdatasync(fd);
}
void sync(void) {
    REAL(sync, void, void);
    count("sync", NULL, NULL);
    real_sync();
}
int syncfs(int fd) {
    REAL(syncfs, int, int);
    count("sync", NULL, NULL);
    return real_syncfs(fd);
}

int ioctl(int fd, unsigned long req, ...) {
    REAL(ioctl, int, int, unsigned long, ...);
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (req == FS_IOC_SETFLAGS) {
        char p[PATH_MAX];
        fd_path(fd, p, sizeof p);
        count("setflags", p, NULL);
    }
    return real_ioctl(fd, req, arg);
}

int execve(const char* file, char* const argv[], char* const envp[]) {
    REAL(execve, int, const char*, char* const[], char* const[]);
    count("exec", file, NULL);
    return real_execve(file, argv, envp);
}
int execv(const char* file, char* const argv[]) {
    REAL(execv, int, const char*, char* const[]);
    count("exec", file, NULL);
    return real_execv(file, argv);
}
int execvp(const char* file, char* const argv[]) {
    REAL(execvp, int, const char*, char* const[]);
    count("exec", file, NULL);
    return real_execvp(file, argv);
}
int execvpe(const char* file, char* const argv[], char* const envp[]) {
    REAL(execvpe, int, const char*, char* const[], char* const[]);
    count("exec", file, NULL);
    return real_execvpe(file, argv, envp);
}

/* The execl family gathers its arguments and goes through execve/execvp. */
#define GATHER(argv, first)                                  \
    char* argv[256];                                         \
    {                                                        \
        va_list ap;                                          \
        va_start(ap, first);                                 \
        int i = 0;                                           \
        argv[i++] = (char*)first;                            \
        while (i < 255 && (argv[i++] = va_arg(ap, char*))) { \
        }                                                    \
        argv[255] = NULL;                                    \
        va_end(ap);                                          \
    }

int execl(const char* file, const char* arg, ...) {
    GATHER(argv, arg);
    return execv(file, argv);
}
int execlp(const char* file, const char* arg, ...) {
    GATHER(argv, arg);
    return execvp(file, argv);
}
