// The reference service's fault rules as requests take them, re-read from
// the faults file whenever it is replaced.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "service_settings.h"

namespace svc {

class FaultTable {
public:
    explicit FaultTable(const Settings& s) : file_(s.faults_file), faults_(s.faults) { reload(); }

    // The rule for path, counted as used; false when none applies.
    bool take(const std::string& path, Fault& out) {
        std::lock_guard<std::mutex> lock(mu_);
        reload();
        auto it = faults_.find(path);
        if (it == faults_.end()) return false;
        for (Fault& f : it->second) {
            if (f.count == 0) continue;
            if (f.count > 0) --f.count;
            out = f;
            return true;
        }
        return false;
    }

private:
    void reload();

    std::string file_;
    Faults faults_;
    std::mutex mu_;
    bool seen_ = false;
    ino_t ino_ = 0;
    off_t size_ = 0;
    int64_t mtime_ns_ = 0;
};

}  // namespace svc
