// corvane-publish: builds the signed update-config of a repository.
//
//   corvane-publish --manifest FILE --base-url URL --key PEM --cdn-key-file FILE
//                   --out FILE [--repo DIR] [--dlkey-xor N]
//                   [--valid-for DURATION | --no-expiry] [--serial N] [--force]
//   corvane-publish --raw FILE --key PEM --out FILE
//
// The manifest form is described in tools/README.md. The output is the
// compact JSON document followed by the 256-byte RSA PKCS#1 v1.5 SHA-256
// signature of exactly those bytes.
#include <fcntl.h>
#include <getopt.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "util/base64.h"
#include "util/ez_openssl.h"
#include "util/openssl_ptr.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using util::BioPtr;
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

struct Options {
    std::string manifest, raw, base_url, key, cdn_key_file, out, repo;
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

    bool fail(const std::string& m) {
        if (err.empty()) err = m;
        return false;
    }
};

using util::read_file;

// Runs a program without a shell (file names never reach one) and returns
// its exit status, or -1 when it cannot be run; out receives its standard
// output, err its standard error.
int run_capture(const std::vector<std::string>& args, std::string& out, std::string& err) {
    int po[2], pe[2];
    if (pipe2(po, O_CLOEXEC) != 0) return -1;
    util::Fd out_r(po[0]), out_w(po[1]);
    if (pipe2(pe, O_CLOEXEC) != 0) return -1;
    util::Fd err_r(pe[0]), err_w(pe[1]);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out_w.get(), 1);
        dup2(err_w.get(), 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    out_w.reset();
    err_w.reset();
    out.clear();
    err.clear();
    // Both pipes at once: a child that fills one while we wait on the other
    // would never finish.
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open_pipes;
                continue;
            }
            sinks[i]->append(buf, static_cast<size_t>(n));
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

struct Control {
    std::string package, version, installed_size;
};

// Debian's rule for package names: lower-case letters, digits, "+", "-" and
// ".", at least two characters, beginning with a letter or digit.
bool valid_package_name(const std::string& name) {
    auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
    if (name.size() < 2 || !alnum(name[0])) return false;
    for (char ch : name)
        if (!alnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
    return true;
}

bool read_control(Publisher& p, const std::string& deb, Control& c) {
    std::string out, err;
    // The whole control file as written: asked for by name, dpkg-deb gives
    // Package folded to lower case, which would hide a name dpkg refuses.
    int rc = run_capture({"dpkg-deb", "--field", deb}, out, err);
    if (rc != 0) {
        std::string why = trim(err);
        return p.fail(deb + ": not a readable .deb file" + (why.empty() ? "" : " (" + why + ")"));
    }
    std::map<std::string, std::string> fields;  // names in lower case: they match regardless of case
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos || line.empty() || line[0] == ' ' || line[0] == '\t') continue;
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        fields[name] = trim(line.substr(colon + 1));
    }
    c.package = fields["package"];
    c.version = fields["version"];
    c.installed_size = fields["installed-size"];
    std::string missing;
    if (c.package.empty()) missing += " Package";
    if (c.version.empty()) missing += " Version";
    if (c.installed_size.empty()) missing += " Installed-Size";
    if (!missing.empty()) return p.fail(deb + ": control fields missing:" + missing);
    if (!valid_package_name(c.package))
        return p.fail(deb + ": Package is not a valid Debian package name: " + c.package);
    if (c.installed_size.find_first_not_of("0123456789") != std::string::npos)
        return p.fail(deb + ": Installed-Size is not a number: " + c.installed_size);
    return true;
}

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
    if (!read_control(p, f.path, c)) return false;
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
        yyjson_val* dep = yyjson_obj_get(in, "depends");
        if (dep) {
            if (!yyjson_is_arr(dep)) return p.fail(what + ": \"depends\" must be an array of package names");
            yyjson_mut_val* arr = yyjson_mut_arr(d);
            size_t i, n;
            yyjson_val* e;
            yyjson_arr_foreach(dep, i, n, e) {
                if (!yyjson_is_str(e) || !valid_package_name(yyjson_get_str(e)))
                    return p.fail(what + ": \"depends\" must hold only Debian package names: " +
                                  (yyjson_is_str(e) ? "\"" + std::string(yyjson_get_str(e)) + "\""
                                                    : std::string("not a text")));
                yyjson_mut_arr_add_strcpy(d, arr, yyjson_get_str(e));
            }
            yyjson_mut_obj_add_val(d, out, "depends", arr);
        }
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
    yyjson_mut_obj_add_val(out.get(), top, "packages", pkgs);

    size_t len = 0;
    TextPtr written(yyjson_mut_write(out.get(), 0, &len));
    if (!written) return p.fail("cannot write the document");
    text.assign(written.get(), len);
    return true;
}

int no_passphrase(char*, int, int, void*) { return -1; }

bool sign_document(Publisher& p, const std::string& text, std::string& sig) {
    std::string pem;
    if (!read_file(p.opt.key, pem)) return p.fail(p.opt.key + ": " + strerror(errno));
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return p.fail("out of memory");
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    ERR_clear_error();
    if (!key) return p.fail(p.opt.key + ": not an unencrypted PEM private key");
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return p.fail(p.opt.key + ": not an RSA private key");
    if (EVP_PKEY_get_size(key.get()) != static_cast<int>(kSignatureSize))
        return p.fail(p.opt.key + ": the RSA key must be 2048 bits (256-byte signatures)");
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
            "Writes the signed update-config: the compact JSON document, then its 256-byte\n"
            "RSA PKCS#1 v1.5 SHA-256 signature. --raw signs a document's bytes as they are.\n"
            "The document expires after --valid-for (default 7d; s, m, h, d, w) and carries\n"
            "a serial above the one of the document at --out (default: that plus one, or the\n"
            "time in seconds when larger).\n");
}

}  // namespace

int main(int argc, char** argv) {
    Publisher p;
    static const option longopts[] = {{"manifest", required_argument, nullptr, 'm'},
                                      {"raw", required_argument, nullptr, 'w'},
                                      {"base-url", required_argument, nullptr, 'b'},
                                      {"key", required_argument, nullptr, 'k'},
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
