// corvane-publish: builds the signed update-config of a repository.
//
//   corvane-publish --manifest FILE --base-url URL --key PEM --cdn-key-file FILE
//                   --out FILE [--repo DIR] [--dlkey-xor N]
//                   [--valid-for DURATION | --no-expiry] [--serial N] [--force]
//   corvane-publish --raw FILE --key PEM --out FILE
//   corvane-publish --verify KEYS.pem FILE
//
// The manifest form is described in tools/README.md. The output is the
// compact JSON document followed by the 256-byte RSA PKCS#1 v1.5 SHA-256
// signature of exactly those bytes.
#include <getopt.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "settings.h"
#include "tools/corvane-publish/control.h"
#include "tools/corvane-publish/release_depends.h"
#include "tools/corvane-publish/signing_key.h"
#include "tools/corvane-publish/verify_config.h"
#include "util/base64.h"
#include "util/ez_openssl.h"
#include "util/openssl_ptr.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using util::MdCtxPtr;
using util::PkeyPtr;
using util::TextPtr;

using DocPtr = util::CPtr<yyjson_doc, yyjson_doc_free>;
using MutDocPtr = util::CPtr<yyjson_mut_doc, yyjson_mut_doc_free>;

constexpr size_t kSignatureSize = 256;
// The program decodes a dlkey of at most 255 Base64 characters; 189 bytes
// are the most that stay within that.
constexpr size_t kMaxCdnKey = 189;

// A published document is valid this long unless --valid-for says otherwise.
constexpr unsigned long long kDefaultValidFor = 7ull * 24 * 3600;

using publish::Control;
using publish::valid_package_name;

struct Options {
    std::string manifest, raw, base_url, key, key_pass, cdn_key_file, out, repo, verify_keys;
    int dlkey_xor = settings::kDlkeyXor;
    unsigned long long valid_for = kDefaultValidFor;
    bool valid_for_given = false, no_expiry = false, serial_given = false, force = false;
    unsigned long long serial = 0;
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

using util::read_file;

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

struct FileFacts {
    std::string path, url, sign;
    long long size = 0;
};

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

std::string make_dlkey(const Publisher& p) {
    std::string scrambled = p.cdn_key;
    for (char& c : scrambled) c = static_cast<char>(static_cast<unsigned char>(c) ^ p.opt.dlkey_xor);
    return encode_base64(reinterpret_cast<const unsigned char*>(scrambled.data()), scrambled.size());
}

void put_str(yyjson_mut_doc* d, yyjson_mut_val* obj, const char* key, const std::string& v) {
    yyjson_mut_obj_add_strncpy(d, obj, key, v.data(), v.size());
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

// One entry of "packages", or "kernel" / "corvane" (which take a version
// override, since the running kernel's version text is not the package's).
bool deb_entry(Publisher& p, const std::string& what, yyjson_val* in, bool is_package, yyjson_mut_val*& out) {
    std::set<std::string> keys = {"file", "dlkey", "reboot"};
    if (is_package) keys.insert("depends");
    if (!is_package) keys.insert("version");
    if (!check_keys(p, in, what, keys)) return false;
    FileFacts f;
    if (!file_facts(p, what, in, f)) return false;
    Control c;
    std::string err;
    if (!publish::read_control(f.path, c, err)) return p.fail(err);
    std::string version = c.version;
    yyjson_val* vv = yyjson_obj_get(in, "version");
    // The program compares the kernel entry's version with the running
    // kernel's text, which is not the package's Debian version.
    if (!vv && what == "kernel")
        return p.fail(what + ": \"version\" (the running kernel's text, e.g. 6.1.99#1) is required");
    if (vv) {
        if (!yyjson_is_str(vv) || !*yyjson_get_str(vv))
            return p.fail(what + ": \"version\" must be a non-empty text");
        version = yyjson_get_str(vv);
    }
    bool dlkey, has_reboot;
    long long reboot = 0;
    if (!want_dlkey(p, what, in, dlkey) || !get_reboot(p, what, in, has_reboot, reboot)) return false;

    yyjson_mut_doc* d = p.out;
    out = yyjson_mut_obj(d);
    put_str(d, out, "packageName", c.package);
    put_str(d, out, "version", version);
    if (is_package) {
        publish::ReleaseEntry r{what, c.package, {}, c.depends, c.provides, {}};
        yyjson_val* dep = yyjson_obj_get(in, "depends");
        if (dep) {
            if (!yyjson_is_arr(dep)) return p.fail(what + ": \"depends\" must be an array of package names");
            size_t i, n;
            yyjson_val* e;
            yyjson_arr_foreach(dep, i, n, e) {
                if (!yyjson_is_str(e) || !valid_package_name(yyjson_get_str(e)))
                    return p.fail(what + ": \"depends\" must hold only Debian package names: " +
                                  (yyjson_is_str(e) ? "\"" + std::string(yyjson_get_str(e)) + "\""
                                                    : std::string("not a text")));
                r.listed.push_back(yyjson_get_str(e));
            }
        }
        p.release.push_back(std::move(r));
    }
    put_str(d, out, "url", f.url);
    put_str(d, out, "sign", f.sign);
    put_str(d, out, "size", std::to_string(f.size));
    if (dlkey) put_str(d, out, "dlkey", make_dlkey(p));
    if (has_reboot) yyjson_mut_obj_add_int(d, out, "reboot", reboot);
    // Installed-Size counts units of 1024 bytes.
    if (is_package) put_str(d, out, "installSpace", c.installed_size + "K");
    return true;
}

bool script_entry(Publisher& p, const std::string& what, yyjson_val* in, bool reboot_allowed,
                  yyjson_mut_val*& out) {
    std::set<std::string> keys = {"file", "dlkey"};
    if (reboot_allowed) keys.insert("reboot");
    if (!check_keys(p, in, what, keys)) return false;
    FileFacts f;
    if (!file_facts(p, what, in, f)) return false;
    bool dlkey, has_reboot;
    long long reboot = 0;
    if (!want_dlkey(p, what, in, dlkey) || !get_reboot(p, what, in, has_reboot, reboot)) return false;
    yyjson_mut_doc* d = p.out;
    out = yyjson_mut_obj(d);
    put_str(d, out, "url", f.url);
    put_str(d, out, "sign", f.sign);
    if (dlkey) put_str(d, out, "dlkey", make_dlkey(p));
    if (has_reboot) yyjson_mut_obj_add_int(d, out, "reboot", reboot);
    return true;
}

// Every entry's "depends": the manifest's own and the control files' that
// the release offers, placed after "version" as the manifest writes it.
bool add_release_depends(Publisher& p, yyjson_val* manifest, yyjson_mut_val* pkgs) {
    std::set<std::string> installed_first;
    yyjson_mut_val* top = yyjson_mut_doc_get_root(p.out);
    for (const char* k : {"kernel", "corvane"})
        if (yyjson_mut_val* e = yyjson_mut_obj_get(top, k))
            installed_first.insert(yyjson_mut_get_str(yyjson_mut_obj_get(e, "packageName")));
    std::vector<std::string> warnings;
    std::string err;
    if (!publish::resolve_release_depends(p.release, installed_first, warnings, err)) return p.fail(err);
    for (const std::string& w : warnings) fprintf(stderr, "corvane-publish: warning: %s\n", w.c_str());
    for (size_t i = 0; i < p.release.size(); ++i) {
        const publish::ReleaseEntry& r = p.release[i];
        yyjson_val* in = yyjson_arr_get(yyjson_obj_get(manifest, "packages"), i);
        if (r.depends.empty() && !yyjson_obj_get(in, "depends")) continue;
        yyjson_mut_val* arr = yyjson_mut_arr(p.out);
        for (const std::string& d : r.depends) yyjson_mut_arr_add_strncpy(p.out, arr, d.data(), d.size());
        yyjson_mut_obj_insert(yyjson_mut_arr_get(pkgs, i), yyjson_mut_str(p.out, "depends"), arr, 2);
    }
    return true;
}

bool build_document(Publisher& p, std::string& text) {
    std::string data;
    if (!read_file(p.opt.manifest, data)) return p.fail(p.opt.manifest + ": " + strerror(errno));
    yyjson_read_err rerr;
    DocPtr doc(yyjson_read_opts(data.data(), data.size(), 0, nullptr, &rerr));
    if (!doc)
        return p.fail(p.opt.manifest + ": not valid JSON at byte " + std::to_string(rerr.pos) + ": " +
                      rerr.msg);
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    if (!check_unique_keys(p, root)) return false;
    if (!check_keys(p, root, "manifest",
                    {"branchId", "packages", "kernel", "corvane", "preupdate", "postupdate", "fixapt"}))
        return false;

    MutDocPtr out(yyjson_mut_doc_new(nullptr));
    p.out = out.get();
    yyjson_mut_val* top = yyjson_mut_obj(out.get());
    yyjson_mut_doc_set_root(out.get(), top);

    // Freshness first: the device reads them before anything else.
    if (!p.opt.no_expiry)
        yyjson_mut_obj_add_uint(out.get(), top, "expires",
                                static_cast<unsigned long long>(time(nullptr)) + p.opt.valid_for);
    yyjson_mut_obj_add_uint(out.get(), top, "serial", p.opt.serial);

    yyjson_val* v = yyjson_obj_get(root, "branchId");
    if (v) {
        if (!yyjson_is_uint(v) && !(yyjson_is_sint(v) && yyjson_get_sint(v) >= 0))
            return p.fail("manifest: \"branchId\" must be an unsigned integer");
        yyjson_mut_obj_add_uint(out.get(), top, "branchId", yyjson_get_uint(v));
    }
    for (const char* k : {"corvane", "kernel"}) {
        if ((v = yyjson_obj_get(root, k))) {
            yyjson_mut_val* e;
            if (!deb_entry(p, k, v, false, e)) return false;
            yyjson_mut_obj_add_val(out.get(), top, k, e);
        }
    }
    for (const char* k : {"preupdate", "postupdate", "fixapt"}) {
        if ((v = yyjson_obj_get(root, k))) {
            yyjson_mut_val* e;
            if (!script_entry(p, k, v, std::strcmp(k, "fixapt") == 0, e)) return false;
            yyjson_mut_obj_add_val(out.get(), top, k, e);
        }
    }
    yyjson_mut_val* pkgs = yyjson_mut_arr(out.get());
    if ((v = yyjson_obj_get(root, "packages"))) {
        if (!yyjson_is_arr(v)) return p.fail("manifest: \"packages\" must be an array");
        // The program would handle both entries of one name: download and
        // install the package twice, and count its size twice.
        std::map<std::string, size_t> listed;
        size_t i, n;
        yyjson_val* e;
        yyjson_arr_foreach(v, i, n, e) {
            yyjson_mut_val* m;
            std::string what = "packages[" + std::to_string(i) + "]";
            if (!deb_entry(p, what, e, true, m)) return false;
            std::string name = yyjson_mut_get_str(yyjson_mut_obj_get(m, "packageName"));
            auto [at, fresh] = listed.emplace(name, i);
            if (!fresh)
                return p.fail(what + ": package \"" + name + "\" is listed twice (also packages[" +
                              std::to_string(at->second) + "])");
            yyjson_mut_arr_append(pkgs, m);
        }
    }
    if (!add_release_depends(p, root, pkgs)) return false;
    yyjson_mut_obj_add_val(out.get(), top, "packages", pkgs);

    size_t len = 0;
    TextPtr written(yyjson_mut_write(out.get(), 0, &len));
    if (!written) return p.fail("cannot write the document");
    text.assign(written.get(), len);
    return true;
}

bool sign_document(Publisher& p, const std::string& text, std::string& sig) {
    std::string err;
    PkeyPtr key = publish::load_signing_key(p.opt.key, p.opt.key_pass, err);
    if (!key) return p.fail(err);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
        return p.fail("cannot set up the signature");
    size_t len = kSignatureSize;
    sig.assign(kSignatureSize, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
        len != kSignatureSize)
        return p.fail("signing failed");
    return true;
}

// Written beside the target and renamed into place, so a service serving
// the file never sends a half-written one.
bool write_output(Publisher& p, const std::string& data) {
    std::string tmp = p.opt.out + ".tmp" + std::to_string(getpid());
    {
        util::FilePtr f(fopen(tmp.c_str(), "wb"));
        if (!f) return p.fail(tmp + ": " + strerror(errno));
        if (fwrite(data.data(), 1, data.size(), f.get()) != data.size() || fflush(f.get()) != 0) {
            std::string why = strerror(errno);
            f.reset();
            unlink(tmp.c_str());
            return p.fail(tmp + ": " + why);
        }
    }
    if (rename(tmp.c_str(), p.opt.out.c_str()) != 0) {
        std::string why = strerror(errno);
        unlink(tmp.c_str());
        return p.fail(p.opt.out + ": " + why);
    }
    return true;
}

bool load_cdn_key(Publisher& p) {
    std::string key;
    if (!read_file(p.opt.cdn_key_file, key)) return p.fail(p.opt.cdn_key_file + ": " + strerror(errno));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (key.empty()) return p.fail(p.opt.cdn_key_file + ": the CDN key is empty");
    if (key.size() > kMaxCdnKey)
        return p.fail(p.opt.cdn_key_file + ": the CDN key is longer than " + std::to_string(kMaxCdnKey) +
                      " bytes");
    // The program uses the key as text up to its first zero byte.
    if (key.find('\0') != std::string::npos)
        return p.fail(p.opt.cdn_key_file + ": the CDN key holds a zero byte");
    p.cdn_key = key;
    return true;
}

// The serial of the document now at --out, whatever key signed it: the
// service hands out what is there, so the next one must not go below it.
// has is false when there is no file; a file that is no signed document, or
// whose serial is not an unsigned integer, is an error.
bool previous_serial(Publisher& p, bool& has, unsigned long long& serial) {
    has = false;
    std::string data;
    if (!read_file(p.opt.out, data)) {
        if (errno == ENOENT) return true;
        return p.fail(p.opt.out + ": cannot read the previous document: " + strerror(errno));
    }
    const std::string why = p.opt.out + ": the previous document ";
    if (data.size() < kSignatureSize) return p.fail(why + "is shorter than its signature");
    DocPtr doc(yyjson_read(data.data(), data.size() - kSignatureSize, 0));
    if (!doc) return p.fail(why + "is not a signed JSON document");
    yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "serial");
    if (!v) return true;
    if (!yyjson_is_uint(v)) return p.fail(why + "has a \"serial\" that is not an unsigned integer");
    has = true;
    serial = yyjson_get_uint(v);
    return true;
}

// The serial to publish: --serial, which must be above the previous one
// unless --force (which also passes over a previous document that cannot be
// read), or else the larger of the previous one plus one and the
// current time in seconds (which keeps rising across fresh output files).
bool choose_serial(Publisher& p) {
    bool has = false;
    unsigned long long prev = 0;
    if (!previous_serial(p, has, prev) && !p.opt.force) return false;
    p.err.clear();
    if (p.opt.serial_given) {
        if (has && p.opt.serial <= prev && !p.opt.force)
            return p.fail("--serial " + std::to_string(p.opt.serial) + " is not above " + std::to_string(prev) +
                          ", the serial of " + p.opt.out + " (devices that took it would refuse it; --force "
                          "publishes it anyway)");
        return true;
    }
    if (has && prev == ULLONG_MAX) return p.fail(p.opt.out + ": the previous serial is the largest there is");
    unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    p.opt.serial = has && prev + 1 > now ? prev + 1 : now;
    return true;
}

// A whole number of seconds, or of minutes, hours, days or weeks with the
// suffix m, h, d or w (s for seconds); above 0.
bool parse_duration(const char* text, unsigned long long& seconds) {
    char* end = nullptr;
    errno = 0;
    if (!*text || *text < '0' || *text > '9') return false;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno == ERANGE) return false;
    unsigned long long unit = 1;
    if (*end) {
        switch (*end) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            case 'w': unit = 7 * 86400; break;
            default: return false;
        }
        if (end[1]) return false;
    }
    // Room left for the current time to be added.
    if (n == 0 || n > (1ull << 40) / unit) return false;
    seconds = n * unit;
    return true;
}

void usage(FILE* to) {
    fprintf(to,
            "usage: corvane-publish --manifest FILE --base-url URL --key PEM --cdn-key-file FILE --out FILE\n"
            "                       [--repo DIR] [--dlkey-xor N]\n"
            "                       [--valid-for DURATION | --no-expiry] [--serial N] [--force]\n"
            "       corvane-publish --raw FILE --key PEM --out FILE\n"
            "       corvane-publish --verify KEYS.pem FILE\n"
            "Writes the signed update-config: the compact JSON document, then its 256-byte\n"
            "RSA PKCS#1 v1.5 SHA-256 signature. --raw signs a document's bytes as they are.\n"
            "The document expires after --valid-for (default 7d; s, m, h, d, w) and carries\n"
            "a serial above the one of the document at --out (default: that plus one, or the\n"
            "time in seconds when larger).\n"
            "--key-pass file:PATH or env:NAME opens a passphrase-protected key. --verify checks\n"
            "a published update-config as a device with those public keys does and prints it.\n"
            "See corvane-publish(1).\n");
}

}  // namespace

int main(int argc, char** argv) {
    Publisher p;
    static const option longopts[] = {{"manifest", required_argument, nullptr, 'm'},
                                      {"raw", required_argument, nullptr, 'w'},
                                      {"base-url", required_argument, nullptr, 'b'},
                                      {"key", required_argument, nullptr, 'k'},
                                      {"key-pass", required_argument, nullptr, 'P'},
                                      {"verify", required_argument, nullptr, 'V'},
                                      {"cdn-key-file", required_argument, nullptr, 'c'},
                                      {"out", required_argument, nullptr, 'o'},
                                      {"repo", required_argument, nullptr, 'r'},
                                      {"dlkey-xor", required_argument, nullptr, 'x'},
                                      {"valid-for", required_argument, nullptr, 'v'},
                                      {"no-expiry", no_argument, nullptr, 'E'},
                                      {"serial", required_argument, nullptr, 's'},
                                      {"force", no_argument, nullptr, 'f'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case 'm': p.opt.manifest = optarg; break;
            case 'w': p.opt.raw = optarg; break;
            case 'b': p.opt.base_url = optarg; break;
            case 'k': p.opt.key = optarg; break;
            case 'P': p.opt.key_pass = optarg; break;
            case 'V': p.opt.verify_keys = optarg; break;
            case 'c': p.opt.cdn_key_file = optarg; break;
            case 'o': p.opt.out = optarg; break;
            case 'r': p.opt.repo = optarg; break;
            case 'x': {
                char* end = nullptr;
                long x = strtol(optarg, &end, 0);
                if (!*optarg || *end || x < 0 || x > 255) {
                    fprintf(stderr, "corvane-publish: --dlkey-xor must be 0 to 255\n");
                    return 2;
                }
                p.opt.dlkey_xor = static_cast<int>(x);
                break;
            }
            case 'v':
                if (!parse_duration(optarg, p.opt.valid_for)) {
                    fprintf(stderr, "corvane-publish: --valid-for must be a duration above 0 (e.g. 7d, 12h, 3600)\n");
                    return 2;
                }
                p.opt.valid_for_given = true;
                break;
            case 'E': p.opt.no_expiry = true; break;
            case 's': {
                char* end = nullptr;
                errno = 0;
                p.opt.serial = strtoull(optarg, &end, 10);
                if (*optarg < '0' || *optarg > '9' || *end || errno == ERANGE) {
                    fprintf(stderr, "corvane-publish: --serial must be an unsigned 64-bit number\n");
                    return 2;
                }
                p.opt.serial_given = true;
                break;
            }
            case 'f': p.opt.force = true; break;
            case 'h': usage(stdout); return 0;
            default: usage(stderr); return 2;
        }
    }
    if (!p.opt.verify_keys.empty()) {
        bool alone = p.opt.manifest.empty() && p.opt.raw.empty() && p.opt.key.empty() && p.opt.out.empty();
        if (optind + 1 != argc || !alone) {
            usage(stderr);
            return 2;
        }
        return publish::verify_command(p.opt.verify_keys, argv[optind]);
    }
    if (optind != argc || p.opt.key.empty() || p.opt.out.empty() ||
        p.opt.manifest.empty() == p.opt.raw.empty() ||
        (!p.opt.manifest.empty() && (p.opt.base_url.empty() || p.opt.cdn_key_file.empty())) ||
        (p.opt.valid_for_given && p.opt.no_expiry)) {
        usage(stderr);
        return 2;
    }
    // A hand-made document is signed as it is: nothing is added to it.
    if (!p.opt.raw.empty() && (p.opt.valid_for_given || p.opt.no_expiry || p.opt.serial_given)) {
        fprintf(stderr, "corvane-publish: --raw keeps the document as given; --valid-for, --no-expiry and "
                        "--serial apply to a manifest\n");
        return 2;
    }

    std::string text;
    bool ok;
    if (!p.opt.raw.empty()) {
        ok = read_file(p.opt.raw, text) || p.fail(p.opt.raw + ": " + strerror(errno));
    } else {
        if (p.opt.base_url.find("//") == std::string::npos) {
            fprintf(stderr, "corvane-publish: --base-url must be an absolute URL (scheme://host/...)\n");
            return 2;
        }
        if (p.opt.base_url.back() != '/') p.opt.base_url += '/';
        if (p.opt.repo.empty()) {
            size_t sl = p.opt.manifest.rfind('/');
            p.opt.repo = sl == std::string::npos ? "." : p.opt.manifest.substr(0, sl == 0 ? 1 : sl);
        }
        ok = load_cdn_key(p) && choose_serial(p) && build_document(p, text);
    }
    std::string sig;
    ok = ok && sign_document(p, text, sig) && write_output(p, text + sig);
    if (!ok) {
        fprintf(stderr, "corvane-publish: %s\n", p.err.c_str());
        return 1;
    }
    return 0;
}
