// Tree removal that gets past immutable and append-only files.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "util/raii.h"
#include "util/util.h"

namespace {

constexpr size_t kMaxPath = 4095;

int remove_entry(const char* path) {
    chattr_remove_i_a(path);
    if (remove(path) == 0 || errno == ENOENT) return 0;
    return -1;
}

struct Frame {
    std::string path;
    std::vector<std::pair<std::string, bool>> entries;  // child path, is a directory
    size_t next = 0;
};

// Lists a directory without following a link at its own path, then closes
// it again: the walk holds no descriptor while it descends, so the depth of
// a tree is bounded neither by the stack nor by the descriptor limit.
bool list_dir(Frame& f) {
    util::Fd fd(open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    util::DirPtr dir(fdopendir(fd.get()));
    if (!dir) return false;
    fd.release();
    while (struct dirent* e = readdir(dir.get())) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        std::string child = f.path + "/" + name;
        if (child.size() > kMaxPath) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        f.entries.emplace_back(std::move(child), is_dir);
    }
    return true;
}

}  // namespace

int rm_dir(const char* path) {
    std::vector<Frame> stack;
    stack.push_back(Frame{path, {}, 0});
    if (!list_dir(stack.back())) return remove_entry(path);
    while (true) {
        Frame& f = stack.back();
        if (f.next < f.entries.size()) {
            auto [child, is_dir] = f.entries[f.next++];
            if (is_dir) {
                Frame sub{child, {}, 0};
                if (list_dir(sub)) {
                    stack.push_back(std::move(sub));
                    continue;
                }
            }
            remove_entry(child.c_str());
            continue;
        }
        std::string done = std::move(f.path);
        stack.pop_back();
        int r = remove_entry(done.c_str());
        if (stack.empty()) return r;
    }
}

int chattr_remove_i_a(const char* path) {
    // Only regular files and directories are opened: a link is never
    // followed, and opening a pipe or device node could block or act.
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTSUP;
        return -1;
    }
    util::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return -1;
    struct stat fst;
    if (fstat(fd.get(), &fst) != 0 || (fst.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) return -1;
    int flags = 0;
    if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return -1;
    if (!(flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) return 0;
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0 ? 0 : -1;
}
