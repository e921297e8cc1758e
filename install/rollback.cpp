#include "install/rollback.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "util/raii.h"
#include "util/shell.h"
#include "util/util.h"

namespace {

constexpr char kUnitText[] =
    "[Unit]\n"
    "Description=vark corvane service\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/usr/vark.old/bin/corvane -R\n"
    "RemainAfterExit=yes\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

util::Fd open_dir(const char* path) {
    return util::Fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a directory that keep(name) accepts, read once.
template <typename Keep>
bool list_names(int dirfd, Keep keep, std::vector<std::string>& names) {
    util::Fd dup_fd(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dup_fd) return false;
    util::DirPtr dir(fdopendir(dup_fd.get()));
    if (!dir) return false;
    dup_fd.release();
    rewinddir(dir.get());
    errno = 0;
    while (struct dirent* e = readdir(dir.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (keep(e->d_name)) names.emplace_back(e->d_name);
    }
    return errno == 0;
}

// dpkg's journal entries are the files with all-digit names; others (such
// as its tmp.i) are never applied.
bool is_journal_entry(const char* name) {
    if (!*name) return false;
    for (const char* p = name; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// The core package's info files: the name up to its last dot is the
// package, with or without ":<arch>" (package names may hold dots).
bool is_core_info(const char* name) {
    const char* dot = strrchr(name, '.');
    if (!dot) return false;
    std::string stem(name, static_cast<size_t>(dot - name));
    const std::string pkg = settings::kCorePackage;
    if (stem == pkg) return true;
    return stem.size() > pkg.size() + 1 && stem.compare(0, pkg.size() + 1, pkg + ":") == 0 &&
           stem.find(':', pkg.size() + 1) == std::string::npos;
}

bool is_trigger_state(const char* name) { return strcmp(name, settings::kDpkgTriggersLock) != 0; }

// Copies name from one directory to another, where it must be new, and
// flushes the copy.
bool copy_file_at(int from, const char* name, int to) {
    util::Fd src(openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!src || fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    util::Fd dst(openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!dst) return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(src.get(), buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(dst.get(), buf + off, static_cast<size_t>(n - off));
            if (w <= 0) return false;
            off += w;
        }
    }
    return n == 0 && fsync(dst.get()) == 0;
}

// Copies the files keep(name) accepts into a new directory at to_path,
// flushed with the directory itself.
template <typename Keep>
bool copy_dir_files(const char* from_path, const char* to_path, Keep keep) {
    util::Fd from = open_dir(from_path);
    if (!from) return errno == ENOENT;  // nothing of the kind to keep
    std::vector<std::string> names;
    if (!list_names(from.get(), keep, names)) return false;
    if (mkdir(to_path, 0755) != 0) return false;
    util::Fd to = open_dir(to_path);
    if (!to) return false;
    for (const auto& n : names)
        if (!copy_file_at(from.get(), n.c_str(), to.get())) return false;
    return fsync(to.get()) == 0;
}

// Makes the files keep(name) accepts in dir_path exactly those of the copy
// at copy_path, then removes the copy. Nothing happens without a copy.
template <typename Keep>
void restore_dir_files(const char* dir_path, const char* copy_path, Keep keep) {
    util::Fd copy = open_dir(copy_path);
    if (!copy) return;
    util::Fd dir = open_dir(dir_path);
    std::vector<std::string> current, saved;
    if (!dir || !list_names(dir.get(), keep, current) || !list_names(copy.get(), keep, saved)) {
        syslog(LOG_ERR, "failed to restore '%s' from '%s'.\n", dir_path, copy_path);
        return;
    }
    // Each saved file replaces its namesake at once; only then do the files
    // the copy lacks go, so a failure midway loses nothing of the copy.
    for (const auto& n : saved)
        if (renameat(copy.get(), n.c_str(), dir.get(), n.c_str()) != 0)
            syslog(LOG_ERR, "failed to restore '%s/%s'.\n", dir_path, n.c_str());
    for (const auto& n : current) {
        bool kept = false;
        for (const auto& k : saved) kept = kept || k == n;
        if (!kept && unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT)
            syslog(LOG_ERR, "failed to delete '%s/%s'.\n", dir_path, n.c_str());
    }
    fsync(dir.get());
    rm_dir(copy_path);
}

// Moves the named entries between two directories; the names that moved.
std::vector<std::string> move_entries(int from, int to, const std::vector<std::string>& names) {
    std::vector<std::string> moved;
    for (const auto& n : names)
        if (renameat(from, n.c_str(), to, n.c_str()) == 0) moved.push_back(n);
    return moved;
}

// dpkg's two lock files, taken the way dpkg itself takes them (fcntl write
// locks, front end first), so no package run interleaves with a restore.
class DpkgLocks {
public:
    DpkgLocks() {
        if (!take(frontend_, settings::kDpkgLockFrontend) || !take(db_, settings::kDpkgLock))
            syslog(LOG_ERR, "failed to lock '%s' and '%s'; restoring without the lock.\n",
                   settings::kDpkgLockFrontend, settings::kDpkgLock);
    }

private:
    static bool take(util::Fd& fd, const char* path) {
        fd.reset(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (!fd) return false;
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(settings::kDpkgLockWaitSeconds);
        while (fcntl(fd.get(), F_SETLK, &fl) != 0) {
            if ((errno != EACCES && errno != EAGAIN) || std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    util::Fd frontend_, db_;
};

void restore_status_file() {
    if (!exists(settings::kDpkgStatusBak)) return;
    DpkgLocks locks;

    // The journal of the interrupted dpkg run belongs to the status file
    // being replaced; left in place, dpkg would apply it on top of the copy.
    util::Fd updates = open_dir(settings::kDpkgUpdatesDir);
    std::vector<std::string> journal;
    util::Fd aside;
    if (updates && list_names(updates.get(), is_journal_entry, journal) && !journal.empty()) {
        if (mkdir(settings::kDpkgUpdatesAside, 0755) != 0 && errno != EEXIST)
            syslog(LOG_ERR, "failed to create '%s'.\n", settings::kDpkgUpdatesAside);
        aside = open_dir(settings::kDpkgUpdatesAside);
        if (aside) journal = move_entries(updates.get(), aside.get(), journal);
    }
    auto journal_back = [&] {
        if (aside) move_entries(aside.get(), updates.get(), journal);
    };

    rename(settings::kDpkgStatus, settings::kDpkgStatusBak2);
    rename(settings::kDpkgStatusBak, settings::kDpkgStatus);
    if (!exists(settings::kDpkgStatus)) {
        rename(settings::kDpkgStatusBak2, settings::kDpkgStatus);
        journal_back();
    } else if (util::run_shell(settings::kDpkgListCommand) == 0) {
        // dpkg accepts the copy: the rest of the core package's database
        // entry goes back with it.
        remove(settings::kDpkgStatusBak2);
        restore_dir_files(settings::kDpkgInfoDir, settings::kDpkgInfoBak, is_core_info);
        restore_dir_files(settings::kDpkgTriggersDir, settings::kDpkgTriggersBak, is_trigger_state);
    } else {
        // The file that was in place before the rollback comes back.
        rename(settings::kDpkgStatusBak2, settings::kDpkgStatus);
        journal_back();
        rm_dir(settings::kDpkgInfoBak);
        rm_dir(settings::kDpkgTriggersBak);
    }
    if (aside) {
        aside.reset();
        rm_dir(settings::kDpkgUpdatesAside);
    }
    if (util::Fd dpkg_dir = open_dir(settings::kDpkgDir)) fsync(dpkg_dir.get());
}

// The device keeps a core tree whatever fails: the current one is only set
// aside while the old one moves in, comes back when it cannot, and is
// deleted once the old one is in place.
void restore_tree() {
    bool set_aside = false;
    for (unsigned tries = 0; exists(settings::kVarkOldDir); ++tries) {
        if (tries == settings::kRestoreMaxTries) {
            syslog(LOG_ERR, "giving up restoring '%s' to '%s' after %u attempts; '%s' stays in place.\n",
                   settings::kVarkOldDir, settings::kVarkDir, tries, settings::kVarkDir);
            return;
        }
        if (exists(settings::kVarkDir)) {
            rm_dir(settings::kVarkDeleteDir);
            if (rename(settings::kVarkDir, settings::kVarkDeleteDir) == 0)
                set_aside = true;
            else
                syslog(LOG_ERR, "failed to rename '/usr/vark' to '/usr/vark.delete'.\n");
        }
        if (rename(settings::kVarkOldDir, settings::kVarkDir) == 0) {
            syslog(LOG_INFO, "restoring vark old version successful.\n");
            // What cannot be deleted waits at /usr/vark.delete for the next
            // update run.
            if (set_aside) {
                if (rm_dir(settings::kVarkDeleteDir) != 0)
                    syslog(LOG_ERR, "failed to delete '/usr/vark'.\n");
                else
                    syslog(LOG_INFO, "'/usr/vark' deleted.\n");
            }
            return;
        }
        syslog(LOG_ERR, "failed to rename '%s' to '/usr/vark'\n", settings::kVarkOldDir);
        if (set_aside && !exists(settings::kVarkDir)) {
            if (rename(settings::kVarkDeleteDir, settings::kVarkDir) == 0)
                set_aside = false;
            else
                syslog(LOG_ERR, "failed to rename '%s' back to '%s'.\n", settings::kVarkDeleteDir,
                       settings::kVarkDir);
        }
        usleep(settings::kRestoreRetryMillis * 1000);
    }
}

}  // namespace

bool enable_corvane_service() {
    {
        util::Fd fd(open(settings::kRestoreUnitFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return false;
        const size_t len = sizeof kUnitText - 1;
        if (write(fd.get(), kUnitText, len) != static_cast<ssize_t>(len)) return false;
        fsync(fd.get());
    }
    if (util::run_shell(settings::kRestoreUnitEnable) != 0) return false;
    sync();
    return true;
}

int disable_corvane_service() {
    // Its status does not matter: the unit file goes either way.
    [[maybe_unused]] int status = util::run_shell(settings::kRestoreUnitDisable);
    return remove(settings::kRestoreUnitFile) == 0 ? 0 : -1;
}

bool take_status_copy() {
    remove_status_copy();  // leftovers of an earlier run would block the copies
    auto journal_pending = [] {
        util::Fd updates = open_dir(settings::kDpkgUpdatesDir);
        std::vector<std::string> journal;
        if (!updates) return errno != ENOENT;
        return !list_names(updates.get(), is_journal_entry, journal) || !journal.empty();
    };
    if (journal_pending()) {
        [[maybe_unused]] int status = util::run_shell(settings::kDpkgFoldJournalCommand);
    }
    bool ok = !journal_pending() && util::run_shell(settings::kDpkgStatusBackupCommand) == 0;
    if (ok) {
        util::Fd copy(open(settings::kDpkgStatusBak, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        ok = copy && fsync(copy.get()) == 0;
    }
    ok = ok && copy_dir_files(settings::kDpkgInfoDir, settings::kDpkgInfoBak, is_core_info) &&
         copy_dir_files(settings::kDpkgTriggersDir, settings::kDpkgTriggersBak, is_trigger_state);
    // The copies' names must be on disk before the core tree moves.
    util::Fd dpkg_dir = open_dir(settings::kDpkgDir);
    ok = ok && dpkg_dir && fsync(dpkg_dir.get()) == 0;
    if (!ok) remove_status_copy();
    return ok;
}

void remove_status_copy() {
    remove(settings::kDpkgStatusBak);
    rm_dir(settings::kDpkgInfoBak);
    rm_dir(settings::kDpkgTriggersBak);
}

void restore_vark_old(int move_tree) {
    syslog(LOG_INFO, "restoring vark old version...\n");
    restore_status_file();
    if (move_tree) restore_tree();
    disable_corvane_service();
    sync();
}
