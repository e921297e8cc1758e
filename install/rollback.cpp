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
#include "util/ez_openssl.h"
#include "util/raii.h"
#include "util/shell.h"
#include "util/util.h"

using util::exists;

// The restore may itself be cut off at any point (it runs at boot, and a
// power loss can come again). Every step below is safe to cut and to run
// again: the next -R finds one of these states and finishes from there.
// All of dpkg's database work comes before the tree's rename, since the
// program the unit runs lives in /usr/vark.old; after that rename only
// deletions are left, which the update run's clean-up also makes.
//
// In /var/lib/dpkg: the old version's database as the installer copied it
// (status.vark.bak, info.vark.bak, triggers.vark.bak); the new version's as
// the restore sets it aside (status.vark.bak2, updates.vark.bak2 for the
// journal, info.vark.bak2, triggers.vark.bak2); restore.vark.tmp, a copy
// being made (never read, deleted before each use); vark.restore-failed, the
// marker of a restore that could not finish ("gave-up" or "refused" and the
// SHA-256 of the status file it left).
//
// The states a restore passes, what is on disk in each, and what the next
// -R does when the power fails there (the unit stays enabled until S8):
//
//  S0  status (new), the .bak set                    -> the whole restore
//  S1  journal entries partly in updates.vark.bak2   -> moves the rest; those
//                                                       set aside stay there
//  S2  status.vark.bak2 (new status), no status      -> never renames over
//                                                       status.vark.bak2
//  S3  info.vark.bak2, triggers.vark.bak2, each      -> a copy found is not
//      whole (made in restore.vark.tmp, renamed)        made again
//  S4  status = the old copy, info and triggers      -> puts every file of the
//      partly old (each file linked under a staging     .bak set in place again
//      name, renamed); the .bak set stays whole         and checks with dpkg -l
//  S5  the old database whole, the tree not moved    -> syncs, moves the tree
//  S6  /usr/vark at /usr/vark.delete                 -> moves /usr/vark.old in
//  S7  /usr/vark.old renamed to /usr/vark, flushed   -> none: its program went
//                                                       with the rename
//  S8  the unit removed and flushed, then deletions  -> none
// From S7 on only deletions are left, which the update run also makes: its
// pending check removes a unit whose program is gone, its clean-up the
// .bak, .bak2 and .tmp names and /usr/vark.delete, its marker check a
// marker whose /usr/vark.old is gone.
//
// dpkg -l refuses the copy (at S4): the marker "refused" first, then the
// .bak set dropped, the .bak2 set put back, the unit removed. A -R that
// finds "refused" only finishes putting the .bak2 set back.
// The tree does not move (S5, S6 for every attempt, the last after clearing
// the trees' own attributes): /usr/vark.delete back to /usr/vark, the .bak2
// set put back, the .bak set kept, the marker "gave-up", the unit removed.
// A -R before the unit's removal starts again at S0, as does the update
// run's retry.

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

util::Fd open_dir(const char* path) {
    return util::Fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool fsync_dir(const char* path) {
    util::Fd d = open_dir(path);
    return d && fsync(d.get()) == 0;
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

// Copies from/from_name to to/to_name, where it must be new, and flushes the
// copy.
bool copy_file_at(int from, const char* from_name, int to, const char* to_name) {
    util::Fd src(openat(from, from_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!src || fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    util::Fd dst(openat(to, to_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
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

// Gives from/from_name a second name, to/to_name (new). The restore keeps
// and puts back dpkg's files this way: dpkg replaces its database files by
// renames and never rewrites one in place, so a second name keeps the
// content as it was, needs no room on a full disk, and is on disk once its
// directory is (the content was flushed when it was written).
bool link_file_at(int from, const char* from_name, int to, const char* to_name) {
    struct stat st;
    return fstatat(from, from_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           linkat(from, from_name, to, to_name, 0) == 0;
}

using FileOp = bool (*)(int, const char*, int, const char*);

// Copies (or links) the files keep(name) accepts into a new directory at
// to_path, flushed with the directory itself.
template <typename Keep>
bool copy_dir_files(const char* from_path, const char* to_path, Keep keep, FileOp op = copy_file_at) {
    util::Fd from = open_dir(from_path);
    if (!from) return errno == ENOENT;  // nothing of the kind to keep
    std::vector<std::string> names;
    if (!list_names(from.get(), keep, names)) return false;
    if (mkdir(to_path, 0755) != 0) return false;
    util::Fd to = open_dir(to_path);
    if (!to) return false;
    for (const auto& n : names)
        if (!op(from.get(), n.c_str(), to.get(), n.c_str())) return false;
    return fsync(to.get()) == 0;
}

// A fresh, empty staging directory for a copy being made.
util::Fd fresh_staging() {
    rm_dir(settings::kDpkgRestoreStaging);
    if (mkdir(settings::kDpkgRestoreStaging, 0755) != 0) return util::Fd();
    return open_dir(settings::kDpkgRestoreStaging);
}

// A copy directory is read whole or not at all: it is renamed away before
// its files go, so a cut deletion never leaves a part of it under its name.
void drop_dir(const char* path) {
    if (!exists(path)) return;
    rm_dir(settings::kDpkgRestoreStaging);
    if (rename(path, settings::kDpkgRestoreStaging) == 0) fsync_dir(settings::kDpkgDir);
    rm_dir(settings::kDpkgRestoreStaging);
    rm_dir(path);  // when the rename failed
}

// Sets aside the files keep(name) accepts as a whole copy at copy_path,
// unless a whole one is there already.
template <typename Keep>
bool set_aside_dir(const char* dir_path, const char* copy_path, Keep keep) {
    if (exists(copy_path)) return true;
    rm_dir(settings::kDpkgRestoreStaging);
    if (!copy_dir_files(dir_path, settings::kDpkgRestoreStaging, keep, link_file_at)) return false;
    if (!exists(settings::kDpkgRestoreStaging)) return true;  // nothing of the kind to keep
    return rename(settings::kDpkgRestoreStaging, copy_path) == 0 && fsync_dir(settings::kDpkgDir);
}

// Puts from_dir/from_name in place as to_dir/to_name: linked under a
// staging name and renamed over it, or, where the file system refuses that
// (an overlay does for files of its lower layer), copied, flushed and
// renamed; from_dir keeps its file.
bool put_in_place(int from_dir, const char* from_name, int to_dir, const char* to_name) {
    util::Fd staging = fresh_staging();
    if (!staging) return false;
    if (link_file_at(from_dir, from_name, staging.get(), to_name) &&
        renameat(staging.get(), to_name, to_dir, to_name) == 0)
        return true;
    unlinkat(staging.get(), to_name, 0);
    return copy_file_at(from_dir, from_name, staging.get(), to_name) &&
           renameat(staging.get(), to_name, to_dir, to_name) == 0;
}

// Makes the files keep(name) accepts in dir_path exactly those of the copy
// at copy_path; the copy stays whole, so this can run again. false when a
// file could not be put in place (the copy, if any, is untouched).
template <typename Keep>
bool apply_dir_files(const char* dir_path, const char* copy_path, Keep keep) {
    util::Fd copy = open_dir(copy_path);
    if (!copy) return errno == ENOENT;
    util::Fd dir = open_dir(dir_path);
    std::vector<std::string> current, saved;
    if (!dir || !list_names(dir.get(), keep, current) || !list_names(copy.get(), keep, saved)) {
        syslog(LOG_ERR, "failed to restore '%s' from '%s'.\n", dir_path, copy_path);
        return false;
    }
    bool ok = true;
    // Each saved file replaces its namesake at once; only then do the files
    // the copy lacks go.
    for (const auto& n : saved)
        if (!put_in_place(copy.get(), n.c_str(), dir.get(), n.c_str())) {
            syslog(LOG_ERR, "failed to restore '%s/%s'.\n", dir_path, n.c_str());
            ok = false;
        }
    rm_dir(settings::kDpkgRestoreStaging);
    if (!ok) return false;
    for (const auto& n : current) {
        bool kept = false;
        for (const auto& k : saved) kept = kept || k == n;
        if (!kept && unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT)
            syslog(LOG_ERR, "failed to delete '%s/%s'.\n", dir_path, n.c_str());
    }
    return fsync(dir.get()) == 0;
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

// ---- the marker of a restore that could not finish ----

constexpr char kGaveUp[] = "gave-up";
constexpr char kRefused[] = "refused";

std::string status_digest(const char* path) {
    unsigned char md[32];
    if (!file_sha256(path, md)) return std::string();
    char hex[65];
    util::bin2str(md, sizeof md, hex, true);
    hex[64] = '\0';
    return hex;
}

// Written under a staging name, flushed and renamed into place.
bool write_marker(const char* kind, const std::string& digest) {
    util::Fd staging = fresh_staging();
    const std::string text = std::string(kind) + "\n" + digest + "\n";
    const char* name = strrchr(settings::kRestoreFailedMarker, '/') + 1;
    bool ok = false;
    if (staging) {
        util::Fd fd(openat(staging.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        ok = fd && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             fsync(fd.get()) == 0;
        ok = ok && rename((std::string(settings::kDpkgRestoreStaging) + "/" + name).c_str(),
                          settings::kRestoreFailedMarker) == 0 &&
             fsync_dir(settings::kDpkgDir);
    }
    rm_dir(settings::kDpkgRestoreStaging);
    if (!ok) syslog(LOG_ERR, "failed to write '%s'.\n", settings::kRestoreFailedMarker);
    return ok;
}

// ---- the database ----

// Sets aside what belongs to the database being replaced: the journal of
// the interrupted dpkg run (left in place, dpkg would apply it on top of the
// copy), the status file, the core package's info files and the trigger
// state. What an earlier, cut-off restore set aside is kept.
bool set_aside_new_database() {
    util::Fd updates = open_dir(settings::kDpkgUpdatesDir);
    std::vector<std::string> journal;
    bool ok = true;
    if (updates && list_names(updates.get(), is_journal_entry, journal) && !journal.empty()) {
        if (mkdir(settings::kDpkgUpdatesAside, 0755) != 0 && errno != EEXIST)
            syslog(LOG_ERR, "failed to create '%s'.\n", settings::kDpkgUpdatesAside);
        util::Fd aside = open_dir(settings::kDpkgUpdatesAside);
        ok = aside && move_entries(updates.get(), aside.get(), journal).size() == journal.size() &&
             fsync(aside.get()) == 0 && fsync(updates.get()) == 0;
    }
    if (!exists(settings::kDpkgStatusBak2) && exists(settings::kDpkgStatus))
        ok = rename(settings::kDpkgStatus, settings::kDpkgStatusBak2) == 0 && ok;
    ok = set_aside_dir(settings::kDpkgInfoDir, settings::kDpkgInfoBak2, is_core_info) && ok;
    ok = set_aside_dir(settings::kDpkgTriggersDir, settings::kDpkgTriggersBak2, is_trigger_state) && ok;
    return fsync_dir(settings::kDpkgDir) && ok;
}

bool put_status_copy_in_place() {
    util::Fd dpkg_dir = open_dir(settings::kDpkgDir);
    const char* status = strrchr(settings::kDpkgStatus, '/') + 1;
    const char* copy = strrchr(settings::kDpkgStatusBak, '/') + 1;
    bool ok = dpkg_dir && put_in_place(dpkg_dir.get(), copy, dpkg_dir.get(), status) &&
              fsync(dpkg_dir.get()) == 0;
    rm_dir(settings::kDpkgRestoreStaging);
    return ok;
}

// Puts the set-aside database back (drop_old: the old version's copies go
// first, so that a cut here can never apply them afterwards).
void put_back_new_database(bool drop_old) {
    if (drop_old) {
        drop_dir(settings::kDpkgInfoBak);
        drop_dir(settings::kDpkgTriggersBak);
    }
    if (exists(settings::kDpkgStatusBak2) && rename(settings::kDpkgStatusBak2, settings::kDpkgStatus) != 0)
        syslog(LOG_ERR, "failed to rename '%s' to '%s'.\n", settings::kDpkgStatusBak2, settings::kDpkgStatus);
    fsync_dir(settings::kDpkgDir);
    if (util::Fd aside = open_dir(settings::kDpkgUpdatesAside)) {
        util::Fd updates = open_dir(settings::kDpkgUpdatesDir);
        std::vector<std::string> journal;
        if (updates && list_names(aside.get(), is_journal_entry, journal)) {
            move_entries(aside.get(), updates.get(), journal);
            fsync(updates.get());
        }
        aside.reset();
        drop_dir(settings::kDpkgUpdatesAside);
    }
    if (apply_dir_files(settings::kDpkgInfoDir, settings::kDpkgInfoBak2, is_core_info))
        drop_dir(settings::kDpkgInfoBak2);
    if (apply_dir_files(settings::kDpkgTriggersDir, settings::kDpkgTriggersBak2, is_trigger_state))
        drop_dir(settings::kDpkgTriggersBak2);
    if (drop_old) remove(settings::kDpkgStatusBak);
    fsync_dir(settings::kDpkgDir);
}

enum class Database { untouched, old_in_place, refused };

// Marks the copy refused and puts the database it was to replace back.
Database refuse(const char* why) {
    syslog(LOG_ERR, "%s; '%s' stays as dpkg had it, and so does '%s'.\n", why, settings::kDpkgStatus,
           settings::kVarkDir);
    // Only a restore that would move the tree can run again at boot; the
    // marker, written first, makes that run finish this one.
    const char* status = exists(settings::kDpkgStatusBak2) ? settings::kDpkgStatusBak2 : settings::kDpkgStatus;
    if (exists(settings::kVarkOldDir)) write_marker(kRefused, status_digest(status));
    put_back_new_database(true);
    return Database::refused;
}

Database restore_database(bool refused_before) {
    if (refused_before) {
        put_back_new_database(true);
        return Database::refused;
    }
    if (!exists(settings::kDpkgStatusBak)) return Database::untouched;
    if (!set_aside_new_database()) return refuse("failed to set aside dpkg's database");
    if (!put_status_copy_in_place()) return refuse("failed to put the status copy in place");
    if (util::run_shell(settings::kDpkgListCommand) != 0) return refuse("dpkg refused the status copy");
    // dpkg accepts the copy: the rest of the core package's database entry
    // goes back with it.
    bool ok = apply_dir_files(settings::kDpkgInfoDir, settings::kDpkgInfoBak, is_core_info);
    ok = apply_dir_files(settings::kDpkgTriggersDir, settings::kDpkgTriggersBak, is_trigger_state) && ok;
    if (!ok) syslog(LOG_ERR, "failed to restore the core package's files of dpkg's database.\n");
    return Database::old_in_place;
}

// ---- the tree ----

enum class Tree { absent, moved, stuck };

// The new tree, set aside at /usr/vark.delete, comes back when nothing else
// is at /usr/vark.
void take_back_set_aside_tree() {
    if (!exists(settings::kVarkDir) && exists(settings::kVarkDeleteDir) &&
        rename(settings::kVarkDeleteDir, settings::kVarkDir) != 0)
        syslog(LOG_ERR, "failed to rename '%s' back to '%s'.\n", settings::kVarkDeleteDir, settings::kVarkDir);
}

// The device keeps a core tree whatever fails: the current one is only set
// aside while the old one moves in, comes back when it cannot, and is
// deleted once the old one is in place.
Tree restore_tree() {
    if (!exists(settings::kVarkOldDir)) return Tree::absent;
    for (unsigned tries = 0; exists(settings::kVarkOldDir); ++tries) {
        if (tries == settings::kRestoreMaxTries) {
            // A tree cut off in the middle of this loop may wait at
            // /usr/vark.delete: it comes back rather than leave no tree.
            take_back_set_aside_tree();
            fsync_dir(settings::kVarkParentDir);
            syslog(LOG_ERR, "giving up restoring '%s' to '%s' after %u attempts; '%s' stays in place.\n",
                   settings::kVarkOldDir, settings::kVarkDir, tries, settings::kVarkDir);
            return Tree::stuck;
        }
        if (tries + 1 == settings::kRestoreMaxTries) {
            // The last attempt: the trees themselves may carry the
            // attributes that block a rename, as their contents may.
            chattr_remove_i_a(settings::kVarkOldDir);
            chattr_remove_i_a(settings::kVarkDir);
        }
        if (exists(settings::kVarkDir)) {
            rm_dir(settings::kVarkDeleteDir);
            if (rename(settings::kVarkDir, settings::kVarkDeleteDir) != 0)
                syslog(LOG_ERR, "failed to rename '/usr/vark' to '/usr/vark.delete'.\n");
        }
        if (rename(settings::kVarkOldDir, settings::kVarkDir) == 0) {
            fsync_dir(settings::kVarkParentDir);
            syslog(LOG_INFO, "restoring vark old version successful.\n");
            return Tree::moved;
        }
        syslog(LOG_ERR, "failed to rename '%s' to '/usr/vark'\n", settings::kVarkOldDir);
        take_back_set_aside_tree();
        usleep(settings::kRestoreRetryMillis * 1000);
    }
    return Tree::moved;
}

// Every copy a restore reads or makes, and its marker: none is needed once
// the old tree is back, or when there was nothing to restore.
void remove_restore_files() {
    remove_status_copy();
    remove(settings::kRestoreFailedMarker);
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
    int r = remove(settings::kRestoreUnitFile) == 0 ? 0 : -1;
    // The unit's removal is on disk before anything it guards is deleted:
    // where /etc and /usr are different file systems, a half-deleted tree
    // must never meet an enabled unit at the next boot.
    fsync_dir(settings::kRestoreUnitWantsDir);
    fsync_dir(settings::kSystemdDir);
    return r;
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
    remove(settings::kDpkgStatusBak2);
    rm_dir(settings::kDpkgUpdatesAside);
    rm_dir(settings::kDpkgInfoBak2);
    rm_dir(settings::kDpkgTriggersBak2);
    rm_dir(settings::kDpkgRestoreStaging);
}

void restore_vark_old(int move_tree) {
    syslog(LOG_INFO, "restoring vark old version...\n");
    const RestoreMarker marker = read_restore_marker();
    Database db;
    {
        DpkgLocks locks;
        db = restore_database(marker.kind == RestoreMarker::refused);
    }
    Tree tree = Tree::absent;
    if (move_tree && db != Database::refused) {
        // The database is on disk before the tree moves: after that rename
        // the program this unit runs is gone.
        sync();
        tree = restore_tree();
    }
    if (tree == Tree::stuck) {
        // The new tree stays: so does the database that matches it, and the
        // old copies wait for a retry.
        if (db == Database::old_in_place) {
            DpkgLocks locks;
            put_back_new_database(false);
        }
        write_marker(kGaveUp, status_digest(settings::kDpkgStatus));
        syslog(LOG_ERR,
               "core restore failed: '%s' (the new core) stays with dpkg's database of it, '%s' (the old core) "
               "and the copies '%s', '%s' and '%s' are kept for the next update run, marked by '%s'.\n",
               settings::kVarkDir, settings::kVarkOldDir, settings::kDpkgStatusBak, settings::kDpkgInfoBak,
               settings::kDpkgTriggersBak, settings::kRestoreFailedMarker);
    }
    // A unit that fails at every boot would restart the device for ever: it
    // goes whatever happened.
    disable_corvane_service();
    if (tree == Tree::moved && exists(settings::kVarkDeleteDir)) {
        // What cannot be deleted waits at /usr/vark.delete for the next
        // update run.
        if (rm_dir(settings::kVarkDeleteDir) != 0)
            syslog(LOG_ERR, "failed to delete '/usr/vark'.\n");
        else
            syslog(LOG_INFO, "'/usr/vark' deleted.\n");
    }
    if (tree != Tree::stuck && db != Database::refused) remove_restore_files();
    if (db == Database::refused) rm_dir(settings::kDpkgRestoreStaging);
    sync();
}

RestoreMarker read_restore_marker() {
    RestoreMarker m;
    std::string text;
    if (!util::read_file(settings::kRestoreFailedMarker, text)) return m;
    size_t nl = text.find('\n');
    std::string kind = text.substr(0, nl);
    m.kind = kind == kRefused ? RestoreMarker::refused : RestoreMarker::gave_up;
    if (nl != std::string::npos) {
        m.status_sha256 = text.substr(nl + 1);
        while (!m.status_sha256.empty() && m.status_sha256.back() == '\n') m.status_sha256.pop_back();
    }
    return m;
}

std::string dpkg_status_sha256() { return status_digest(settings::kDpkgStatus); }
std::string status_copy_sha256() { return status_digest(settings::kDpkgStatusBak); }
