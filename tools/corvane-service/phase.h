// The phased release: which devices get the second update-config. The
// choice is nginx's split_clients over the mi value as sent, so that the
// release site and this service give every device the same answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace svc {

// MurmurHash2 as nginx computes it (seed 0, bytes taken little-endian).
std::uint32_t murmur_hash2(const unsigned char* data, size_t len);

// The raw value of the first query argument named name, as nginx's $arg_
// variables find it (name matched without regard to case, an "=" after
// it); empty when there is none.
std::string nginx_arg(const std::string& query, const std::string& name);

// Whether a device whose query carries this raw mi falls in a share of
// share hundredths of a percent, as split_clients places it in the first
// bucket.
bool in_share(const std::string& mi, int share);

// The phase setting file (corvane-publish --share), read again whenever it
// is replaced.
class PhaseTable {
public:
    // current is the current update-config, whose serial a lower share
    // needs above the phased one's.
    PhaseTable(const std::string& file, const std::string& repository, const std::string& current);
    // The phased update-config's path for this raw query; empty when the
    // device gets the current one.
    std::string document_for(const std::string& query);

private:
    void reload();

    std::string file_, repository_, current_;
    std::mutex mu_;
    int share_ = 0;
    std::string document_;
    bool seen_ = false;
    ino_t ino_ = 0;
    off_t size_ = 0;
    std::int64_t mtime_ns_ = 0;
};

}  // namespace svc
