/*
 * Turns a plain URL and an encoded key into a signed, time-stamped URL. get_dlurl decodes the key
 * and passes it to to_cdn_url, which splits the URL with parse_url and puts the signature ahead of
 * the original query.
 */
#include "service/dlurl.h"

#include <cstring>
#include <ctime>

#include "settings.h"
#include "util/base64.h"
#include "util/ez_openssl.h"
#include "util/util.h"

bool parse_url(const char* url, std::string& base, std::string& path, std::string& query) {
    base.clear();
    path.clear();
    query.clear();
    const char* scheme_end = strstr(url, "//");
    if (!scheme_end) return false;
    const char* slash = strchr(scheme_end + 2, '/');
    if (!slash) {
        base = url;
        path = "/";
        return true;
    }
    base.assign(url, slash);
    path = slash;
    size_t q = path.find('?');
    if (q == std::string::npos) return true;
    // Copied out before the resize below cuts it off: /a?b=1 leaves path /a and query b=1.
    query = path.substr(q + 1);
    path.resize(q);
    return true;
}

std::string to_cdn_url(const char* url, const char* key) {
    std::string base, path, query;
    if (!parse_url(url, base, path, query)) return std::string();
    // Read once, so that the time signed and the time sent as t agree.
    std::string t = std::to_string(static_cast<long long>(time(nullptr)));
    std::string signed_text = std::string(key) + path + t;
    unsigned char md[16];
    md5(signed_text.data(), signed_text.size(), md);
    char hex[32];
    util::bin2str(md, sizeof md, hex, true);
    // hex holds 32 digits for 16 bytes and no terminator, hence the explicit length.
    std::string out = base + path + "?sign=" + std::string(hex, sizeof hex) + "&t=" + t;
    if (!query.empty()) out += "&" + query;
    return out;
}

std::string get_dlurl(const char* url, const char* dlkey) {
    size_t len = dlkey ? strlen(dlkey) : 0;
    if (len == 0 || len > 255) return url;
    unsigned char key[256];
    int n = decode_base64(dlkey, static_cast<int>(len), key);
    for (int i = 0; i < n; ++i) key[i] ^= settings::kDlkeyXor;
    key[n] = '\0';
    return to_cdn_url(url, reinterpret_cast<const char*>(key));
}
