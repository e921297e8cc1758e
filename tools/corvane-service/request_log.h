// The reference service's request log: one JSON line a request, valid JSON
// whatever a client sent.
#pragma once

#include <mutex>
#include <string>

#include "util/raii.h"

namespace svc {

// The text with every byte that is not part of well-formed UTF-8 replaced
// by U+FFFD.
std::string utf8_clean(const std::string& in);

struct LogEntry {
    std::string method, host, path, query, body, verdict, fault;
    bool has_ts = false, has_sign = false, tls = false, has_mi = false, mi_valid = false;
    bool has_range = false, has_if_range = false;
    std::string range, if_range;
    std::string ts, sign;
    unsigned long long body_length = 0;  // as sent; body holds the first bytes of it, up to a bound
    int status = 0, port = 0;
};

class RequestLog {
public:
    // Opens (creates) the log for appending; false when it cannot.
    bool open(const std::string& path);
    void write(const LogEntry& e);

private:
    util::Fd fd_;
    std::mutex mu_;
};

}  // namespace svc
