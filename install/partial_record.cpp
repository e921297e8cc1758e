#include "install/partial_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "settings.h"
#include "util/raii.h"

namespace {

constexpr const char* kMagic = "corvane-partial 1";
constexpr size_t kMaxRecord = 8192;

// A value fits on its line: no control character at all.
bool plain(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool count_of(const std::string& s, uint64_t& out) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = strtoull(s.c_str(), nullptr, 10);
    return true;
}

// "key value" with exactly this key.
bool field(std::istringstream& in, const char* key, std::string& value) {
    std::string line;
    if (!std::getline(in, line)) return false;
    std::string k = std::string(key) + " ";
    if (line.compare(0, k.size(), k) != 0) return false;
    value = line.substr(k.size());
    return plain(value);
}

bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string current_boot_id() {
    util::Fd fd(open(settings::kBootIdFile, O_RDONLY | O_CLOEXEC));
    char buf[128];
    ssize_t n = fd ? read(fd.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0) return "";
    std::string id(buf, static_cast<size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return plain(id) ? id : "";
}

bool read_partial_record(int dirfd, const std::string& name, PartialRecord& out) {
    util::Fd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxRecord) return false;
    }
    std::istringstream in(text);
    std::string magic, kind, value, total, length;
    PartialRecord r;
    if (!std::getline(in, magic) || magic != kMagic || !field(in, "path", r.path) ||
        !field(in, "validator", kind) || !field(in, "value", value) || !field(in, "total", total) ||
        !field(in, "length", length) || !field(in, "boot", r.boot_id))
        return false;
    std::string rest;
    if (std::getline(in, rest) || !in.eof()) return false;
    if (kind == "etag")
        r.state.validator.kind = Validator::etag;
    else if (kind == "date")
        r.state.validator.kind = Validator::date;
    else
        return false;
    r.state.validator.value = value;
    if (value.empty() || !count_of(total, r.state.total) || !count_of(length, r.state.length) ||
        r.state.total == 0 || r.state.length > r.state.total)
        return false;
    out = r;
    return true;
}

bool write_partial_record(int dirfd, const std::string& name, const PartialRecord& r) {
    const PartialState& s = r.state;
    if (s.validator.kind == Validator::none || !plain(r.path) || !plain(s.validator.value) ||
        !plain(r.boot_id))
        return false;
    std::string text = std::string(kMagic) + "\npath " + r.path + "\nvalidator " +
                       (s.validator.kind == Validator::etag ? "etag" : "date") + "\nvalue " +
                       s.validator.value + "\ntotal " + std::to_string(s.total) + "\nlength " +
                       std::to_string(s.length) + "\nboot " + r.boot_id + "\n";
    const std::string tmp = name.substr(0, name.size() - strlen(settings::kPartialRecordSuffix)) +
                            settings::kPartialRecordTempSuffix;
    util::Fd fd(openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    bool ok = write_all(fd.get(), text) && fsync(fd.get()) == 0;
    fd.reset();
    if (!ok || renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        unlinkat(dirfd, tmp.c_str(), 0);
        return false;
    }
    return fsync(dirfd) == 0;
}
