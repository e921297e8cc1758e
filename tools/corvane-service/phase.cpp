/*
 * Decides for each query whether a device gets the phased document, by hashing its raw mi value
 * and comparing the hash with a bound derived from the share. PhaseTable holds the share and the
 * document path as a pair and rereads its setting file on every lookup if that file has changed. A
 * setting that fails a check leaves the previous pair in force, while a missing file ends the
 * phase.
 */
#include "phase.h"

#include <sys/stat.h>
#include <yyjson.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "util/raii.h"
#include "util/util.h"

namespace svc {

// The tail switch falls through on purpose, so 3 left-over bytes are all mixed in before the one
// multiplication in case 1. Changing any step moves devices between buckets.
std::uint32_t murmur_hash2(const unsigned char* data, size_t len) {
    std::uint32_t h = static_cast<std::uint32_t>(len), k;
    while (len >= 4) {
        k = data[0];
        k |= static_cast<std::uint32_t>(data[1]) << 8;
        k |= static_cast<std::uint32_t>(data[2]) << 16;
        k |= static_cast<std::uint32_t>(data[3]) << 24;
        k *= 0x5bd1e995;
        k ^= k >> 24;
        k *= 0x5bd1e995;
        h *= 0x5bd1e995;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
        case 3: h ^= static_cast<std::uint32_t>(data[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<std::uint32_t>(data[1]) << 8; [[fallthrough]];
        case 1: h ^= data[0]; h *= 0x5bd1e995;
    }
    h ^= h >> 13;
    h *= 0x5bd1e995;
    h ^= h >> 15;
    return h;
}

// Compares only at the start of an argument, and the value comes back undecoded. For name "mi",
// "a=1&MI=x%20y&mi=z" gives "x%20y": the first match wins.
std::string nginx_arg(const std::string& query, const std::string& name) {
    size_t n = name.size();
    for (size_t i = 0; i + n < query.size(); ++i) {
        if (i > 0 && query[i - 1] != '&') continue;
        bool same = true;
        for (size_t j = 0; same && j < n; ++j)
            same = tolower(static_cast<unsigned char>(query[i + j])) ==
                   tolower(static_cast<unsigned char>(name[j]));
        if (!same || query[i + n] != '=') continue;
        size_t end = query.find('&', i + n + 1);
        return query.substr(i + n + 1, end == std::string::npos ? std::string::npos : end - i - n - 1);
    }
    return "";
}

bool in_share(const std::string& mi, int share) {
    if (share <= 0) return false;
    // Answered apart because the strict comparison below would leave out the hash 0xffffffff even
    // at a full share.
    if (share >= 10000) return true;
    // split_clients' bound of the first bucket, in its own integer steps.
    auto bound = static_cast<std::uint32_t>(static_cast<std::uint64_t>(share) * 0xffffffffu / 10000);
    // A share of 5000 gives the bound 2147483647, about half of all hashes. Raising the share only
    // raises the bound, so devices already in stay in. A zero-length mi hashes to 0 and so falls
    // in every share above 0.
    return murmur_hash2(reinterpret_cast<const unsigned char*>(mi.data()), mi.size()) < bound;
}

namespace {

// The serial of a signed update-config; false when it has none.
bool document_serial(const std::string& path, std::uint64_t& serial) {
    std::string data;
    if (!util::read_file(path, data) || data.size() < 256) return false;
    // The last 256 bytes are kept out of the parse; the size check above keeps this subtraction
    // from wrapping.
    util::CPtr<yyjson_doc, yyjson_doc_free> doc(yyjson_read(data.data(), data.size() - 256, 0));
    yyjson_val* v = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "serial") : nullptr;
    if (!yyjson_is_uint(v)) return false;
    serial = yyjson_get_uint(v);
    return true;
}

}  // namespace

PhaseTable::PhaseTable(const std::string& file, const std::string& repository, const std::string& current)
    : file_(file), repository_(repository), current_(current) {
    reload();
}

std::string PhaseTable::document_for(const std::string& query) {
    std::lock_guard<std::mutex> lock(mu_);
    reload();
    if (document_.empty() || !in_share(nginx_arg(query, "mi"), share_)) return "";
    return document_;
}

void PhaseTable::reload() {
    if (file_.empty()) return;
    struct stat st;
    if (stat(file_.c_str(), &st) != 0) {
        // No setting file: no phase.
        share_ = 0;
        document_.clear();
        // Makes a file that comes back be read even if its inode, size and time are the same.
        seen_ = false;
        return;
    }
    std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (seen_ && st.st_ino == ino_ && st.st_size == size_ && mtime == mtime_ns_) return;
    std::string data;
    if (!util::read_file(file_, data)) return;
    // Recorded before parsing, so a malformed setting is reported once and not on every request. A
    // failed read returns earlier and is tried again.
    seen_ = true;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ns_ = mtime;
    util::CPtr<yyjson_doc, yyjson_doc_free> doc(yyjson_read(data.data(), data.size(), 0));
    yyjson_val* root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    yyjson_val* share = yyjson_obj_get(root, "share");
    yyjson_val* config = yyjson_obj_get(root, "updateConfig");
    double pct = yyjson_is_num(share) ? yyjson_get_num(share) : -1;
    if (!yyjson_is_obj(root) || !(pct >= 0 && pct <= 100) || !yyjson_is_str(config) ||
        !*yyjson_get_str(config)) {
        // Kept as it was; noticed again at the next change.
        fprintf(stderr,
                "corvane-service: %s: not a phase setting {\"share\": 0 to 100, \"updateConfig\": text} "
                "(phase unchanged)\n",
                file_.c_str());
        return;
    }
    // Rounded because a product can fall just short: 0.29 * 100 is slightly under 29 in a double
    // and truncation would give 28.
    int new_share = static_cast<int>(std::lround(pct * 100));
    std::string rel = yyjson_get_str(config);
    std::string document = rel[0] == '/' ? rel : repository_ + "/" + rel;
    // Devices that leave the phase hold the phased serial and refuse a lower
    // one: a lower share waits until the current release is above it.
    std::uint64_t current = 0, phased = 0;
    // Only a lower share of the same document is held back. With the phased serial at 12, going
    // from 5000 to 1000 is refused while the current serial is 12 and accepted at 13.
    if (new_share < share_ && document == document_ && document_serial(document, phased) &&
        (!document_serial(current_, current) || current <= phased)) {
        fprintf(
            stderr,
            "corvane-service: %s: a lower share while the current update-config's serial is not above the "
            "phased one's (%llu) (phase unchanged)\n",
            file_.c_str(), static_cast<unsigned long long>(phased));
        return;
    }
    share_ = new_share;
    document_ = document;
}

}  // namespace svc
