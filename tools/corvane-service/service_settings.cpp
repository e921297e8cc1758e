#include "service_settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "settings.h"
#include "util/raii.h"
#include "util/util.h"

namespace svc {

namespace {

using DocPtr = util::CPtr<yyjson_doc, yyjson_doc_free>;

using util::read_file;

// A key outside the allowed set is an error, so a misspelt optional key cannot silently leave its
// default in force. A null obj fails the object test too, so callers may look up keys in it after
// success.
bool check_keys(yyjson_val* obj, const std::string& what, const std::set<std::string>& allowed,
                std::string& err) {
    if (!yyjson_is_obj(obj)) {
        err = what + ": must be a JSON object";
        return false;
    }
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, idx, max, k, v) {
        (void)v;
        if (!allowed.count(yyjson_get_str(k))) {
            err = what + ": unknown key \"" + yyjson_get_str(k) + "\"";
            return false;
        }
    }
    return true;
}

// An empty text is refused even for an optional key. load_settings relies on this when it looks at
// the first and last characters of values without testing their length.
bool get_text(yyjson_val* obj, const char* key, const std::string& what, std::string& out, bool required,
              std::string& err) {
    yyjson_val* v = yyjson_obj_get(obj, key);
    if (!v) {
        if (required) err = what + ": \"" + key + "\" (a text) is required";
        return !required;
    }
    if (!yyjson_is_str(v) || !*yyjson_get_str(v)) {
        err = what + ": \"" + key + "\" must be a non-empty text";
        return false;
    }
    out = yyjson_get_str(v);
    return true;
}

bool get_count(yyjson_val* obj, const char* key, const std::string& what, long long& out, std::string& err) {
    yyjson_val* v = yyjson_obj_get(obj, key);
    if (!v) return true;
    // yyjson_is_int also accepts unsigned values. One above the signed 64-bit maximum comes out of
    // yyjson_get_sint negative, so this test refuses it as well.
    if (!yyjson_is_int(v) || yyjson_get_sint(v) < 0) {
        err = what + ": \"" + key + "\" must be an integer of 0 or more";
        return false;
    }
    out = yyjson_get_sint(v);
    return true;
}

bool get_seconds(yyjson_val* obj, const char* key, const std::string& what, double& out, std::string& err) {
    yyjson_val* v = yyjson_obj_get(obj, key);
    if (!v) return true;
    // Integers are accepted too, since yyjson_get_num converts them: 2 and 2.0 give the same
    // delay.
    if (!yyjson_is_num(v) || yyjson_get_num(v) < 0 || !std::isfinite(yyjson_get_num(v))) {
        err = what + ": \"" + key + "\" must be a number of seconds, 0 or more";
        return false;
    }
    out = yyjson_get_num(v);
    return true;
}

bool parse_rule(yyjson_val* r, const std::string& what, Fault& f, std::string& err) {
    if (!check_keys(
            r, what,
            {"delay", "status", "location", "cut", "reset", "stall", "seconds", "drip", "content", "count",
             "range", "validators"},
            err))
        return false;
    long long status = 0;
    if (!get_seconds(r, "delay", what, f.delay, err) || !get_count(r, "status", what, status, err) ||
        !get_text(r, "location", what, f.location, false, err) || !get_count(r, "cut", what, f.cut, err) ||
        !get_count(r, "reset", what, f.reset, err) || !get_count(r, "stall", what, f.stall, err) ||
        !get_seconds(r, "seconds", what, f.stall_seconds, err) || !get_count(r, "drip", what, f.drip, err) ||
        !get_text(r, "content", what, f.content, false, err) || !get_count(r, "count", what, f.count, err) ||
        !get_text(r, "range", what, f.range, false, err) ||
        !get_text(r, "validators", what, f.validators, false, err))
        return false;
    if (!f.range.empty() && f.range != "ignore" && f.range != "wrong-start" && f.range != "wrong-total") {
        err = what + ": \"range\" is one of \"ignore\", \"wrong-start\" and \"wrong-total\"";
        return false;
    }
    if (!f.validators.empty() && f.validators != "weak" && f.validators != "none") {
        err = what + ": \"validators\" is \"weak\" or \"none\"";
        return false;
    }
    if (yyjson_obj_get(r, "status") && (status < 100 || status > 599)) {
        err = what + ": \"status\" must be an HTTP status code";
        return false;
    }
    f.status = static_cast<int>(status);
    // Another file's bytes may be sent in any of the ways a body is cut.
    int modes = (f.status ? 1 : 0) + (f.cut >= 0) + (f.reset >= 0) + (f.stall >= 0) + (f.drip >= 0);
    if (modes > 1 || (f.status && !f.content.empty())) {
        err = what + ": only one of status, cut, reset, stall and drip per rule, and content not with status";
        return false;
    }
    modes += !f.content.empty();
    if (modes == 0 && !yyjson_obj_get(r, "delay") && f.range.empty() && f.validators.empty()) {
        err = what + ": a rule needs one of delay, status, cut, reset, stall, drip, content, range or validators";
        return false;
    }
    if (f.drip == 0) {
        err = what + ": \"drip\" must be at least 1 byte per second";
        return false;
    }
    if (!f.location.empty() && !f.status) {
        err = what + ": \"location\" goes with \"status\"";
        return false;
    }
    if (yyjson_obj_get(r, "seconds") && f.stall < 0) {
        err = what + ": \"seconds\" goes with \"stall\"";
        return false;
    }
    return true;
}

}  // namespace

std::string Fault::name() const {
    if (status) return "status";
    if (cut >= 0) return "cut";
    if (reset >= 0) return "reset";
    if (stall >= 0) return "stall";
    if (drip >= 0) return "drip";
    if (!content.empty()) return "content";
    if (!range.empty()) return "range";
    if (!validators.empty()) return "validators";
    return "delay";
}

bool parse_faults(const char* data, size_t len, Faults& out, std::string& err) {
    yyjson_read_err rerr;
    DocPtr doc(yyjson_read_opts(const_cast<char*>(data), len, 0, nullptr, &rerr));
    if (!doc) {
        err = "faults: not valid JSON at byte " + std::to_string(rerr.pos) + ": " + rerr.msg;
        return false;
    }
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) {
        err = "faults: must be a JSON object of path to rule";
        return false;
    }
    Faults faults;
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(root, idx, max, k, v) {
        std::string path = yyjson_get_str(k);
        if (path.empty() || path[0] != '/') {
            err = "faults: \"" + path + "\": a rule's key is a request path starting with /";
            return false;
        }
        const std::string what = "faults \"" + path + "\"";
        std::vector<Fault>& rules = faults[path];
        if (yyjson_is_arr(v)) {
            size_t i, n;
            yyjson_val* r;
            yyjson_arr_foreach(v, i, n, r) {
                rules.emplace_back();
                if (!parse_rule(r, what + " [" + std::to_string(i) + "]", rules.back(), err)) return false;
            }
            if (rules.empty()) {
                err = what + ": an empty list of rules";
                return false;
            }
        } else {
            rules.emplace_back();
            if (!parse_rule(v, what, rules.back(), err)) return false;
        }
    }
    out = faults;
    return true;
}

bool load_settings(const std::string& path, Settings& s, std::string& err) {
    std::string data;
    if (!read_file(path, data)) {
        err = path + ": " + strerror(errno);
        return false;
    }
    yyjson_read_err rerr;
    DocPtr doc(yyjson_read_opts(data.data(), data.size(), 0, nullptr, &rerr));
    if (!doc) {
        err = path + ": not valid JSON at byte " + std::to_string(rerr.pos) + ": " + rerr.msg;
        return false;
    }
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    const std::string w = path;
    if (!check_keys(root, w,
                    {"repository", "updateConfig", "poolPrefix", "listen", "certificate", "privateKey",
                     "cdnKeyFile", "urlWindow", "reportSalt", "reportWindow", "deviceIdMask", "log",
                     "faultsFile", "faults", "phaseFile", "readyFile"},
                    err))
        return false;
    std::string cdn_key_file, update_config = "update-config";
    if (!get_text(root, "repository", w, s.repository, true, err) ||
        !get_text(root, "updateConfig", w, update_config, false, err) ||
        !get_text(root, "poolPrefix", w, s.pool_prefix, false, err) ||
        !get_text(root, "certificate", w, s.certificate, false, err) ||
        !get_text(root, "privateKey", w, s.private_key, false, err) ||
        !get_text(root, "cdnKeyFile", w, cdn_key_file, true, err) ||
        !get_text(root, "log", w, s.log, true, err) ||
        !get_text(root, "faultsFile", w, s.faults_file, false, err) ||
        !get_text(root, "phaseFile", w, s.phase_file, false, err) ||
        !get_text(root, "readyFile", w, s.ready_file, false, err) ||
        !get_count(root, "urlWindow", w, s.url_window, err) ||
        !get_count(root, "reportWindow", w, s.report_window, err))
        return false;
    while (s.repository.size() > 1 && s.repository.back() == '/') s.repository.pop_back();
    struct stat st;
    if (stat(s.repository.c_str(), &st) != 0) {
        err = w + ": \"repository\" " + s.repository + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = w + ": \"repository\" " + s.repository + ": not a directory";
        return false;
    }
    s.update_config = update_config[0] == '/' ? update_config : s.repository + "/" + update_config;
    if (s.pool_prefix[0] != '/' || s.pool_prefix.back() != '/') {
        err = w + ": \"poolPrefix\" must start and end with /";
        return false;
    }

    s.report_salt = settings::kReportSalt;
    if (!get_text(root, "reportSalt", w, s.report_salt, false, err)) return false;
    s.device_id_mask = settings::kDeviceIdMask;
    if (yyjson_val* m = yyjson_obj_get(root, "deviceIdMask")) {
        if (!yyjson_is_int(m) || yyjson_get_sint(m) < 0 || yyjson_get_uint(m) > 0xFFFFFFFFu) {
            err = w + ": \"deviceIdMask\" must be a 32-bit unsigned integer";
            return false;
        }
        s.device_id_mask = static_cast<std::uint32_t>(yyjson_get_uint(m));
    }

    yyjson_val* l = yyjson_obj_get(root, "listen");
    if (!yyjson_is_arr(l) || yyjson_arr_size(l) == 0) {
        err = w + ": \"listen\" must be a non-empty array of {address, port, tls}";
        return false;
    }
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(l, i, n, e) {
        std::string what = w + ": listen[" + std::to_string(i) + "]";
        if (!check_keys(e, what, {"address", "port", "tls"}, err)) return false;
        Listener li;
        li.address = "127.0.0.1";
        long long port = -1;
        if (!get_text(e, "address", what, li.address, false, err) || !get_count(e, "port", what, port, err))
            return false;
        if (port < 1 || port > 65535) {
            err = what + ": \"port\" must be 1 to 65535";
            return false;
        }
        in6_addr any{};
        if (inet_pton(AF_INET, li.address.c_str(), &any) != 1 &&
            inet_pton(AF_INET6, li.address.c_str(), &any) != 1) {
            err = what + ": \"address\" must be an IPv4 or IPv6 address, not \"" + li.address + "\"";
            return false;
        }
        li.port = static_cast<int>(port);
        yyjson_val* t = yyjson_obj_get(e, "tls");
        if (t && !yyjson_is_bool(t)) {
            err = what + ": \"tls\" must be true or false";
            return false;
        }
        li.tls = t && yyjson_get_bool(t);
        if (li.tls && (s.certificate.empty() || s.private_key.empty())) {
            err = what + ": a TLS listener needs \"certificate\" and \"privateKey\"";
            return false;
        }
        s.listen.push_back(li);
    }

    if (!read_file(cdn_key_file, s.cdn_key)) {
        err = cdn_key_file + ": " + strerror(errno);
        return false;
    }
    while (!s.cdn_key.empty() && (s.cdn_key.back() == '\n' || s.cdn_key.back() == '\r')) s.cdn_key.pop_back();
    if (s.cdn_key.empty()) {
        err = cdn_key_file + ": the CDN key is empty";
        return false;
    }

    if (yyjson_val* f = yyjson_obj_get(root, "faults")) {
        size_t len = 0;
        char* text = yyjson_val_write(f, 0, &len);
        if (!text) {
            err = w + ": cannot read \"faults\"";
            return false;
        }
        bool ok = parse_faults(text, len, s.faults, err);
        free(text);
        if (!ok) {
            err = w + ": " + err;
            return false;
        }
    }
    return true;
}

}  // namespace svc
