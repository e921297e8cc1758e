// Signed download URLs of the content-delivery network.
#pragma once

#include <string>

// Splits url into base (scheme://host[:port]), path (from the first '/'
// after the "//" up to the first '?') and query (after that '?'). All three
// are emptied first; false when url has no "//".
bool parse_url(const char* url, std::string& base, std::string& path, std::string& query);

// base + path + "?sign=" + md5hex(key + path + T) + "&t=" + T [+ "&" + query],
// T being the current time in seconds; empty when url cannot be split.
std::string to_cdn_url(const char* url, const char* key);

// The URL to download from: url itself without a usable dlkey (null, empty
// or over 255 characters), else url signed with the unscrambled key.
std::string get_dlurl(const char* url, const char* dlkey);
