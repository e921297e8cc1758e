// Tree removal that gets past immutable and append-only files.
//
// The trees removed here may hold directories that another user owns (the
// download directory sits in world-writable /var/tmp), and that user can
// rename a directory away and put a link in its place while the walk runs.
// So no path text is ever resolved again: every directory is opened relative
// to its parent's descriptor with no-follow and directory-only, and entries
// are stat'ed, changed and removed relative to the descriptor of the
// directory that listed them. A swapped component then only leads to what
// its owner could have moved into the tree anyway.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/raii.h"
#include "util/util.h"

namespace {

constexpr size_t kMaxPath = 4095;
// Every this many levels the walk keeps a directory's descriptor while it
// is below it, and comes back up by re-opening from the nearest one kept:
// the descriptors held grow with a sixty-fourth of the depth, the re-opens
// per return stay below this count.
constexpr size_t kHeldEvery = 64;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

int clear_attrs(int fd) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return -1;
    if (!(flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) return 0;
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : -1;
}

// name relative to dirfd (AT_FDCWD: a path). Only regular files and
// directories are opened: a link is never followed, and opening a pipe or a
// device node could block or act.
int clear_attrs_at(int dirfd, const char* name) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTSUP;
        return -1;
    }
    util::Fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return -1;
    struct stat fst;
    if (fstat(fd.get(), &fst) != 0 || (fst.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) return -1;
    return clear_attrs(fd.get());
}

// remove(3) relative to dirfd: a file or link is unlinked, a directory
// removed when empty.
int remove_at(int dirfd, const char* name) {
    clear_attrs_at(dirfd, name);
    if (unlinkat(dirfd, name, 0) == 0) return 0;
    if (errno == EISDIR && unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return 0;
    return errno == ENOENT ? 0 : -1;
}

struct Entry {
    std::string name;
    bool is_dir;
};

// One directory on the way down. fd is open for the deepest level, for
// the top and for every kHeldEvery-th level; the others are closed while
// the walk is below them.
struct Level {
    std::string name;  // in the parent; empty for the top
    size_t path_len;   // of the whole path, for the path-length limit
    std::vector<Entry> entries;
    size_t next = 0;
    util::Fd fd;
};

// Reads the listing of the directory open at l.fd, once. Entries whose path
// would pass the path-length limit are left out, as with a path buffer.
bool list(Level& l) {
    util::Fd dup(fcntl(l.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return false;
    util::DirPtr dir(fdopendir(dup.get()));
    if (!dir) return false;
    dup.release();
    while (struct dirent* e = readdir(dir.get())) {
        if (dot_or_dotdot(e->d_name)) continue;
        size_t len = strlen(e->d_name);
        if (l.path_len + 1 + len > kMaxPath) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(l.fd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        l.entries.push_back(Entry{std::string(e->d_name, len), is_dir});
    }
    return true;
}

// Opens the deepest level again from the nearest ancestor whose descriptor
// is held, one recorded name at a time. Returns the number of levels that
// are still reachable: all of them, or fewer when a name on the way no
// longer leads to a directory (then the last reachable level is open).
size_t reopen_deepest(std::vector<Level>& levels) {
    size_t deepest = levels.size() - 1;
    if (levels[deepest].fd) return levels.size();
    size_t held = deepest;
    while (!levels[held].fd) --held;
    util::Fd walk;
    int at = levels[held].fd.get();
    for (size_t i = held + 1; i <= deepest; ++i) {
        util::Fd next(openat(at, levels[i].name.c_str(), kDirFlags));
        if (!next) {
            if (i - 1 > held) levels[i - 1].fd = std::move(walk);
            return i;
        }
        walk = std::move(next);
        at = walk.get();
    }
    levels[deepest].fd = std::move(walk);
    return levels.size();
}

}  // namespace

int rm_dir(const char* path) {
    util::Fd top(open(path, kDirFlags));
    if (!top) {
        chattr_remove_i_a(path);
        return remove(path) == 0 || errno == ENOENT ? 0 : -1;
    }
    std::vector<Level> levels;
    levels.push_back(Level{std::string(), strlen(path), {}, 0, std::move(top)});
    list(levels.back());

    while (levels.size() > 1 || levels.back().next < levels.back().entries.size()) {
        Level& cur = levels.back();
        if (cur.next < cur.entries.size()) {
            const Entry& e = cur.entries[cur.next++];
            if (e.is_dir) {
                util::Fd sub(openat(cur.fd.get(), e.name.c_str(), kDirFlags));
                if (sub) {
                    size_t depth = levels.size() - 1;
                    if (depth % kHeldEvery != 0) cur.fd.reset();
                    Level l{e.name, cur.path_len + 1 + e.name.size(), {}, 0, std::move(sub)};
                    levels.push_back(std::move(l));
                    list(levels.back());
                    continue;
                }
            }
            remove_at(cur.fd.get(), e.name.c_str());
            continue;
        }
        // A directory whose entries are dealt with: its own attributes, then
        // its removal from the parent.
        clear_attrs(cur.fd.get());
        std::string name = std::move(cur.name);
        levels.pop_back();
        size_t reachable = reopen_deepest(levels);
        if (reachable < levels.size()) {
            // A directory on the way back was replaced: what lies below the
            // last reachable level is out of reach, and only the name that
            // leads there is tried.
            name = levels[reachable].name;
            levels.resize(reachable);
        }
        remove_at(levels.back().fd.get(), name.c_str());
    }
    clear_attrs(levels.back().fd.get());
    levels.clear();
    return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

int chattr_remove_i_a(const char* path) { return clear_attrs_at(AT_FDCWD, path); }

namespace {

util::Fd open_if_safe(const char* path, mode_t forbidden) {
    util::Fd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & forbidden) == 0)
        return fd;
    return util::Fd();
}

}  // namespace

util::Fd prepare_root_dir(const char* path, mode_t mode, mode_t forbidden) {
    if (util::Fd fd = open_if_safe(path, forbidden)) return fd;
    struct stat st;
    if (lstat(path, &st) == 0) {
        syslog(LOG_WARNING, "'%s' is not root's own directory; making it afresh.\n", path);
        if (rm_dir(path) != 0) return util::Fd();
    }
    util::mkdirs(path, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    // Checked again: someone may have got in between the removal and mkdir.
    return open_if_safe(path, forbidden);
}
