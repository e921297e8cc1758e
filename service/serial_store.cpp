#include "service/serial_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using Entries = std::vector<std::pair<std::string, uint64_t>>;

// A store holds a line for each base URL a build of this device ever used;
// anything far larger is not one the program wrote.
constexpr size_t kMaxStoreBytes = 1 << 20;

// Reads the store into entries. A store that is missing, unreadable, a
// link, not a regular file of root's or too large reads as empty, with a
// log line; a line that does not parse is skipped, also logged.
void read_store(Entries& entries, bool log_missing = true) {
    entries.clear();
    // Only a directory of root's alone is used: a store in any other could
    // have been put there by someone else.
    struct stat st;
    util::Fd dir(open(settings::kStateDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir && errno == ENOENT) {
        if (log_missing) syslog(LOG_INFO, "no serial store '%s' yet: no serial seen.\n", settings::kSerialStore);
        return;
    }
    if (!dir || fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        syslog(LOG_WARNING, "'%s' is not root's own directory: serial store not trusted, no serial seen.\n",
               settings::kStateDir);
        return;
    }
    util::Fd fd(open(settings::kSerialStore, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            if (log_missing)
                syslog(LOG_INFO, "no serial store '%s' yet: no serial seen.\n", settings::kSerialStore);
        } else {
            syslog(LOG_WARNING, "serial store '%s' not readable (%s): no serial seen.\n", settings::kSerialStore,
                   strerror(errno));
        }
        return;
    }
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        syslog(LOG_WARNING, "serial store '%s' is not a file of root's: not trusted, no serial seen.\n",
               settings::kSerialStore);
        return;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxStoreBytes) {
        syslog(LOG_WARNING, "serial store '%s' is larger than %zu bytes: no serial seen.\n", settings::kSerialStore,
               kMaxStoreBytes);
        return;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            syslog(LOG_WARNING, "serial store '%s' not readable (%s): no serial seen.\n", settings::kSerialStore,
                   strerror(errno));
            return;
        }
        if (n == 0 || text.size() + static_cast<size_t>(n) > kMaxStoreBytes) break;
        text.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty()) continue;
        size_t sp = line.find(' ');
        errno = 0;
        char* end = nullptr;
        uint64_t serial = 0;
        if (sp != std::string::npos && sp > 0 && line.find_first_not_of("0123456789") == sp)
            serial = strtoull(line.c_str(), &end, 10);
        if (!end || end != line.c_str() + sp || errno == ERANGE || sp + 1 >= line.size()) {
            syslog(LOG_WARNING, "serial store '%s': line '%s' skipped.\n", settings::kSerialStore, line.c_str());
            continue;
        }
        entries.emplace_back(line.substr(sp + 1), serial);
    }
}

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes entries as the new store: a file of its own beside the store,
// flushed, renamed over it, and the directory flushed.
bool replace_store(const Entries& entries) {
    std::string text;
    for (const auto& [url, serial] : entries) text += std::to_string(serial) + " " + url + "\n";
    // A leftover of a run cut off before its rename; the lock is held, so
    // no other run is writing it.
    if (unlink(settings::kSerialStoreNew) != 0 && errno != ENOENT) return false;
    util::Fd fd(open(settings::kSerialStoreNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                     0600));
    if (!fd) return false;
    if (!write_all(fd.get(), text) || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        rename(settings::kSerialStoreNew, settings::kSerialStore) != 0) {
        unlink(settings::kSerialStoreNew);
        return false;
    }
    util::Fd dir(open(settings::kStateDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir && fsync(dir.get()) == 0;
}

}  // namespace

bool serial_store_get(const char* base_url, uint64_t& serial) {
    Entries entries;
    read_store(entries);
    bool found = false;
    for (const auto& [url, s] : entries) {
        if (url != base_url) continue;
        // A store is written with one line per URL; of repeated lines the
        // highest counts.
        if (!found || s > serial) serial = s;
        found = true;
    }
    return found;
}

bool serial_store_raise(const char* base_url, uint64_t serial) {
    if (!prepare_root_dir(settings::kStateDir, settings::kStateDirMode, S_IRWXG | S_IRWXO)) {
        syslog(LOG_ERR, "no safe directory '%s' for the serial store: serial %" PRIu64 " not recorded.\n",
               settings::kStateDir, serial);
        return false;
    }
    util::Fd lock(open(settings::kSerialStoreLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st;
    int locked = -1;
    if (lock && fstat(lock.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
        while ((locked = flock(lock.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (locked != 0) {
        syslog(LOG_ERR, "cannot lock '%s': serial %" PRIu64 " not recorded.\n", settings::kSerialStoreLock, serial);
        return false;
    }
    // Read again under the lock: another run may have raised it since this
    // run's check. A missing store was already said by that check, and is
    // about to be written.
    Entries entries;
    read_store(entries, false);
    bool found = false;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->first != base_url) {
            ++it;
            continue;
        }
        if (it->second >= serial) return true;
        if (found) {
            it = entries.erase(it);
            continue;
        }
        it->second = serial;
        found = true;
        ++it;
    }
    if (!found) entries.emplace_back(base_url, serial);
    if (!replace_store(entries)) {
        syslog(LOG_ERR, "cannot write the serial store '%s' (%s): serial %" PRIu64 " not recorded.\n",
               settings::kSerialStore, strerror(errno), serial);
        return false;
    }
    return true;
}
