// Settings of corvane-service, read from its JSON settings file, and the
// per-path fault rules (inline or in a faults file that is re-read when it
// changes).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace svc {

struct Listener {
    std::string address;
    int port = 0;
    bool tls = false;
};

// What a fault rule does to a request that would otherwise succeed.
struct Fault {
    double delay = 0;      // seconds to wait before answering at all
    int status = 0;        // answer with this status instead
    std::string location;  // Location header of a status answer
    long long cut = -1;    // send this many body bytes, then close (full length announced)
    long long reset = -1;  // send this many body bytes, then reset the connection
    long long stall = -1;  // send this many body bytes, then send nothing more
    double stall_seconds = 60;
    long long drip = -1;   // bytes per second
    std::string content;   // repository path whose bytes are sent instead
    long long count = -1;  // applies to this many matching requests; -1 always
    // How a Range is misanswered: "ignore" (the whole file with 200),
    // "wrong-start" (a 206 that starts elsewhere), "wrong-total" (a 206 that
    // announces another total); empty: answered as asked.
    std::string range;
    // The validators sent: "weak" (a weak ETag, Last-Modified), "none";
    // empty: a strong ETag and Last-Modified.
    std::string validators;
    std::string name() const;
};

// Each path's rules, in order: a request takes the first whose count is not
// used up.
using Faults = std::map<std::string, std::vector<Fault>>;

struct Settings {
    std::string repository;
    std::string update_config;  // absolute path
    std::string pool_prefix = "/";
    std::vector<Listener> listen;
    std::string certificate, private_key;
    std::string cdn_key;
    long long url_window = 300;
    std::string report_salt;
    long long report_window = 300;
    std::uint32_t device_id_mask = 0;
    std::string log;
    std::string faults_file;
    std::string phase_file;
    Faults faults;
    std::string ready_file;
};

// Reads the settings file; false with a message in err.
bool load_settings(const std::string& path, Settings& s, std::string& err);

// Parses a JSON object of path -> rule; false with a message in err.
bool parse_faults(const char* data, size_t len, Faults& out, std::string& err);

}  // namespace svc
