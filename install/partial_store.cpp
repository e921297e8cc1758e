#include "install/partial_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

#include "install/download_dir.h"
#include "util/util.h"
#include "runtime/state.h"
#include "settings.h"

namespace {

bool is_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_lower_digest(const std::string& s) {
    if (!is_digest(s)) return false;
    for (char c : s)
        if (isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string record_name(const std::string& name) { return name + settings::kPartialRecordSuffix; }

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

std::string partial_name(const char* sign) {
    std::string s = sign ? sign : "";
    if (g_no_verify || !is_digest(s)) return "";
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool PartialStore::open() {
    dir_ = prepare_root_dir(settings::kPartialDir, settings::kPartialDirMode);
    return static_cast<bool>(dir_);
}

util::Fd PartialStore::open_file(const std::string& name) {
    util::Fd fd(openat(dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1)
        return util::Fd();
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return util::Fd();
    return fd;
}

bool PartialStore::read_record(const std::string& name, PartialRecord& r) {
    return read_partial_record(dir_.get(), record_name(name), r);
}

bool PartialStore::write_record(const std::string& name, const PartialRecord& r) {
    return write_partial_record(dir_.get(), record_name(name), r);
}

void PartialStore::discard(const std::string& name) {
    // The record first: a file without one is thrown away at the next start.
    unlinkat(dir_.get(), record_name(name).c_str(), 0);
    unlinkat(dir_.get(), name.c_str(), 0);
    fsync(dir_.get());
}

bool PartialStore::publish(const std::string& name, const std::string& path) {
    if (renameat(dir_.get(), name.c_str(), AT_FDCWD, path.c_str()) != 0) return false;
    unlinkat(dir_.get(), record_name(name).c_str(), 0);
    return true;
}

void PartialStore::clean(const std::set<std::string>& offered) {
    util::Fd dup(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dup) return;
    util::DirPtr d(fdopendir(dup.get()));
    if (!d) return;
    dup.release();
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    const time_t now = time(nullptr);
    std::set<std::string> kept;
    for (const std::string& n : names) {
        if (!is_lower_digest(n)) continue;
        struct stat st;
        if (fstatat(dir_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            offered.count(n) && now - st.st_mtime <= settings::kPartialMaxAgeSeconds)
            kept.insert(n);
    }
    bool removed = false;
    for (const std::string& n : names) {
        std::string file = n;
        if (ends_with(n, settings::kPartialRecordSuffix))
            file = n.substr(0, n.size() - strlen(settings::kPartialRecordSuffix));
        if (kept.count(file)) continue;
        if (unlinkat(dir_.get(), n.c_str(), 0) != 0 && errno == EISDIR)
            unlinkat(dir_.get(), n.c_str(), AT_REMOVEDIR);
        removed = true;
    }
    if (removed) fsync(dir_.get());
}

uint64_t partial_kept_bytes(const char* sign) {
    const std::string name = partial_name(sign);
    if (name.empty()) return 0;
    util::Fd dir(::open(settings::kPartialDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir || fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return 0;
    PartialRecord r;
    if (!read_partial_record(dir.get(), record_name(name), r) ||
        fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < r.state.length)
        return 0;
    return r.state.length;
}
