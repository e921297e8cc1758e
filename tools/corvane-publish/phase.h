// Phased releases: the share of devices that get a second, phased
// update-config, kept in one JSON setting file that corvane-service reads,
// and written for nginx as the split_clients block of the release site.
#pragma once

#include <functional>
#include <string>

namespace phase {

// Re-signs the document at path with a serial above min_serial; false with
// a message in err.
using Republish =
    std::function<bool(const std::string& path, unsigned long long min_serial, std::string& err)>;

struct Options {
    std::string share;                                   // percent text, at most two decimals
    std::string phased_config = "update-config.phased";  // relative to the repository
    std::string phase_file;                              // the JSON setting file
    std::string split_clients;                           // nginx include to write; empty: none
    std::string reload_nginx;  // nginx.conf of a running site to reload; empty: none
    std::string repo;          // the repository of update-config and the phased one
    Republish republish;       // empty without a key: a lowering that needs it is refused
};

// The serial of a signed update-config; has is false when the file does not
// exist or its document has none. False with a message in err for a file
// that is no signed JSON document.
bool read_serial(const std::string& path, bool& has, unsigned long long& serial, std::string& err);

// Writes the setting (and the nginx block, reloading nginx); false with a
// message in err.
bool set_share(const Options& o, std::string& err);

// The share as hundredths of a percent, 0 to 10000; -1 when text is not a
// percentage of 0 to 100 with at most two decimals.
int parse_share(const std::string& text);

// The split_clients block that gives phased to share hundredths of the
// devices, chosen by the mi value as sent.
std::string split_clients_block(int share, const std::string& phased);

}  // namespace phase
