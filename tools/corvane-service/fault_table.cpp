#include "fault_table.h"

#include <sys/stat.h>

#include <cstdio>

#include "util/util.h"

namespace svc {

namespace {

// A file's modification time in nanoseconds, to notice a replaced file.
int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

void FaultTable::reload() {
    if (file_.empty()) return;
    struct stat st;
    if (stat(file_.c_str(), &st) != 0) return;
    if (seen_ && st.st_ino == ino_ && st.st_size == size_ && mtime_ns(st) == mtime_ns_) return;
    std::string data, err;
    Faults f;
    if (!util::read_file(file_, data)) return;
    if (!parse_faults(data.data(), data.size(), f, err)) {
        // Kept as they were; noticed again at the next change.
        fprintf(stderr, "corvane-service: %s: %s (rules unchanged)\n", file_.c_str(), err.c_str());
    } else {
        faults_ = f;
    }
    seen_ = true;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ns_ = mtime_ns(st);
}

}  // namespace svc
