#include "tools/corvane-publish/manifest.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "util/ez_openssl.h"
#include "util/util.h"

namespace publish {

// A manifest path must name a file inside the repository, since the service
// serves nothing else; it also becomes the path of the file's URL.
bool check_rel_path(Publisher& p, const std::string& what, const std::string& rel) {
    if (rel.empty() || rel[0] == '/')
        return p.fail(what + ": \"file\" must be a path relative to the repository");
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t sl = rel.find('/', pos);
        std::string part = rel.substr(pos, sl == std::string::npos ? std::string::npos : sl - pos);
        if (part.empty() || part == "." || part == "..")
            return p.fail(what + ": \"file\" must not hold empty, \".\" or \"..\" components: " + rel);
        if (sl == std::string::npos) break;
        pos = sl + 1;
    }
    for (unsigned char ch : rel) {
        if (ch <= ' ' || ch == '?' || ch == '#' || ch == '%' || ch >= 127)
            return p.fail(what + ": \"file\" holds a character that cannot stand in a URL path: " + rel);
    }
    return true;
}

// yyjson keeps every member of an object, and a lookup finds the first of
// equal names: a repeated key would be ignored without a word. A work list
// rather than recursion, so no nesting depth can exhaust the stack.
bool check_unique_keys(Publisher& p, yyjson_val* root) {
    std::vector<std::pair<yyjson_val*, std::string>> todo = {{root, "manifest"}};
    while (!todo.empty()) {
        auto [v, where] = todo.back();
        todo.pop_back();
        if (yyjson_is_arr(v)) {
            size_t i, n;
            yyjson_val* e;
            yyjson_arr_foreach(v, i, n, e) todo.emplace_back(e, where + "[" + std::to_string(i) + "]");
            continue;
        }
        if (!yyjson_is_obj(v)) continue;
        std::set<std::string> seen;
        size_t idx, max;
        yyjson_val *k, *e;
        yyjson_obj_foreach(v, idx, max, k, e) {
            std::string key(yyjson_get_str(k), yyjson_get_len(k));
            if (!seen.insert(key).second) return p.fail(where + ": duplicate key \"" + key + "\"");
            todo.emplace_back(e, v == root ? key : where + "." + key);
        }
    }
    return true;
}

bool check_keys(Publisher& p, yyjson_val* obj, const std::string& what,
                const std::set<std::string>& allowed) {
    if (!yyjson_is_obj(obj)) return p.fail(what + ": must be a JSON object");
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, idx, max, k, v) {
        (void)v;
        if (!allowed.count(yyjson_get_str(k)))
            return p.fail(what + ": unknown key \"" + yyjson_get_str(k) + "\"");
    }
    return true;
}

std::string hex_sha256_file(const std::string& path, bool& ok) {
    unsigned char md[32];
    ok = file_sha256(path.c_str(), md) == 1;
    if (!ok) return "";
    char hex[64];
    util::bin2str(md, 32, hex, true);
    return std::string(hex, 64);
}

bool file_facts(Publisher& p, const std::string& what, yyjson_val* entry, FileFacts& f) {
    yyjson_val* file = yyjson_obj_get(entry, "file");
    if (!yyjson_is_str(file)) return p.fail(what + ": \"file\" (a text) is required");
    std::string rel = yyjson_get_str(file);
    if (!check_rel_path(p, what, rel)) return false;
    f.path = p.opt.repo + "/" + rel;
    struct stat st;
    if (stat(f.path.c_str(), &st) != 0) return p.fail(what + ": " + f.path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) return p.fail(what + ": " + f.path + ": not a regular file");
    // The service refuses files whose real path leaves the repository.
    char real_root[PATH_MAX], real_file[PATH_MAX];
    if (!realpath(p.opt.repo.c_str(), real_root) || !realpath(f.path.c_str(), real_file) ||
        std::string(real_file).compare(0, strlen(real_root) + 1, std::string(real_root) + "/") != 0)
        return p.fail(what + ": " + f.path + ": lies outside the repository");
    f.size = static_cast<long long>(st.st_size);
    bool ok;
    f.sign = hex_sha256_file(f.path, ok);
    if (!ok) return p.fail(what + ": " + f.path + ": cannot be read");
    f.url = p.opt.base_url + rel;
    return true;
}

bool want_dlkey(Publisher& p, const std::string& what, yyjson_val* entry, bool& want) {
    yyjson_val* v = yyjson_obj_get(entry, "dlkey");
    want = true;
    if (!v) return true;
    if (!yyjson_is_bool(v)) return p.fail(what + ": \"dlkey\" must be true or false");
    want = yyjson_get_bool(v);
    return true;
}

bool get_reboot(Publisher& p, const std::string& what, yyjson_val* entry, bool& has, long long& reboot) {
    yyjson_val* v = yyjson_obj_get(entry, "reboot");
    has = v != nullptr;
    if (!v) return true;
    // The program knows 2 (restart after this entry) and treats every other
    // value as none; 1 is the documented "no restart".
    if (!yyjson_is_int(v) || yyjson_get_sint(v) < 0 || yyjson_get_sint(v) > 2)
        return p.fail(what + ": \"reboot\" must be 0, 1 or 2");
    reboot = yyjson_get_sint(v);
    return true;
}

}  // namespace publish
