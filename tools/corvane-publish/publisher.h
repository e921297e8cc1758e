// What every step of corvane-publish shares: the command line's options,
// and the run's state with its first error.
#pragma once

#include <yyjson.h>

#include <string>
#include <vector>

#include "settings.h"
#include "tools/corvane-publish/release_depends.h"

namespace publish {

// A published document is valid this long unless --valid-for says otherwise.
constexpr unsigned long long kDefaultValidFor = 7ull * 24 * 3600;

struct Options {
    std::string manifest, raw, base_url, key, key_pass, cdn_key_file, out, repo, verify_keys;
    int dlkey_xor = settings::kDlkeyXor;
    unsigned long long valid_for = kDefaultValidFor;
    bool valid_for_given = false, no_expiry = false, serial_given = false, force = false;
    unsigned long long serial = 0;
    std::string above;  // a document the serial must also be above (the current one, for a phased one)
};

struct Publisher {
    Options opt;
    std::string cdn_key;
    std::string err;
    yyjson_mut_doc* out = nullptr;
    // The "packages" entries as read, for their "depends".
    std::vector<publish::ReleaseEntry> release;

    bool fail(const std::string& m) {
        if (err.empty()) err = m;
        return false;
    }
};

}  // namespace publish
