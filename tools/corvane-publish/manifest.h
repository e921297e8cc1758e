// The manifest's checks: paths inside the repository, keys given once and
// known, the facts of a file it names, and its entries' flags.
#pragma once

#include <yyjson.h>

#include <set>
#include <string>

#include "tools/corvane-publish/publisher.h"

namespace publish {

// A file a manifest entry names: its path on disk, its URL, its SHA-256 and size.
struct FileFacts {
    std::string path, url, sign;
    long long size = 0;
};

bool check_rel_path(Publisher& p, const std::string& what, const std::string& rel);
bool check_unique_keys(Publisher& p, yyjson_val* root);
bool check_keys(Publisher& p, yyjson_val* obj, const std::string& what, const std::set<std::string>& allowed);
bool file_facts(Publisher& p, const std::string& what, yyjson_val* entry, FileFacts& f);
bool want_dlkey(Publisher& p, const std::string& what, yyjson_val* entry, bool& want);
bool get_reboot(Publisher& p, const std::string& what, yyjson_val* entry, bool& has, long long& reboot);

}  // namespace publish
