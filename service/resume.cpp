#include "service/resume.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string trimmed(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
    return std::string(p, end);
}

// A decimal count that fills the text exactly.
bool count_of(const std::string& s, uint64_t& out) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = strtoull(s.c_str(), nullptr, 10);
    return true;
}

// "bytes F-L/T": a complete-length form only; "*" totals say nothing.
bool content_range(const std::string& v, uint64_t& first, uint64_t& last, uint64_t& total) {
    if (v.compare(0, 6, "bytes ") != 0) return false;
    size_t dash = v.find('-', 6), slash = v.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
    return count_of(v.substr(6, dash - 6), first) && count_of(v.substr(dash + 1, slash - dash - 1), last) &&
           count_of(v.substr(slash + 1), total) && first <= last && last < total;
}

}  // namespace

void Answer::take_line(const char* line, size_t len) {
    const char* end = line + len;
    if (len >= 5 && strncmp(line, "HTTP/", 5) == 0) {
        *this = Answer();
        const char* sp = static_cast<const char*>(memchr(line, ' ', len));
        if (sp) status = strtol(sp + 1, nullptr, 10);
        return;
    }
    const char* colon = static_cast<const char*>(memchr(line, ':', len));
    if (!colon) return;
    std::string name(line, colon), value = trimmed(colon + 1, end);
    if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        has_length = count_of(value, length);
    } else if (strcasecmp(name.c_str(), "Content-Range") == 0) {
        has_range = content_range(value, range_first, range_last, range_total);
    } else if (strcasecmp(name.c_str(), "ETag") == 0) {
        etag = value;
    } else if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
        last_modified = value;
    }
}

Validator Answer::validator() const {
    Validator v;
    if (!has_length) return v;
    // A weak tag promises only equivalent content, not the same bytes.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        v.kind = Validator::etag;
        v.value = etag;
    } else if (!last_modified.empty()) {
        v.kind = Validator::date;
        v.value = last_modified;
    }
    return v;
}

Take decide(const Answer& a, uint64_t from, uint64_t total) {
    if (a.status == 200) return Take::start_over;
    if (from == 0) return Take::store;
    // A server may send less than the whole rest; what it sends is still
    // the next bytes of the same file.
    if (a.status == 206 && a.has_range && a.range_first == from && a.range_total == total) return Take::append;
    return Take::refuse;
}

std::string range_header(uint64_t from) { return "Range: bytes=" + std::to_string(from) + "-"; }

std::string if_range_header(const Validator& v) { return "If-Range: " + v.value; }
