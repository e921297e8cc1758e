/*
 * Turns the JSON manifest into the compact text that is later signed. build_document parses and
 * checks the manifest, creates the output document and lends it to the helpers through p.out.
 * deb_entry and script_entry each build one object from a manifest entry and its file, and
 * deb_entry also records each package in p.release. Once all packages are known,
 * add_release_depends resolves their dependencies and adds them to the finished entries. The first
 * fault ends the work with false and a message set through p.fail.
 */
#include "tools/corvane-publish/document.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "tools/corvane-publish/control.h"
#include "tools/corvane-publish/manifest.h"
#include "util/base64.h"
#include "util/raii.h"
#include "util/util.h"

namespace publish {

namespace {

using util::read_file;
using util::TextPtr;
using DocPtr = util::CPtr<yyjson_doc, yyjson_doc_free>;
using MutDocPtr = util::CPtr<yyjson_mut_doc, yyjson_mut_doc_free>;

// XORs each byte of the CDN key with the same value and encodes the result in Base64, since the
// changed bytes need not be printable. With 0x01, the byte 0x41 becomes 0x40; the same XOR turns
// it back.
std::string make_dlkey(const Publisher& p) {
    std::string scrambled = p.cdn_key;
    for (char& c : scrambled) c = static_cast<char>(static_cast<unsigned char>(c) ^ p.opt.dlkey_xor);
    return encode_base64(reinterpret_cast<const unsigned char*>(scrambled.data()), scrambled.size());
}

// The value is copied into the document, so temporaries such as std::to_string results may be
// passed. The key is not copied and must outlive the document; the callers use literals.
void put_str(yyjson_mut_doc* d, yyjson_mut_val* obj, const char* key, const std::string& v) {
    yyjson_mut_obj_add_strncpy(d, obj, key, v.data(), v.size());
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

    // Borrowed from build_document, which must have set it before any entry is built.
    yyjson_mut_doc* d = p.out;
    // The new object belongs to the document's memory but is not yet attached; the caller adds it
    // after success, and a failure needs no clean-up.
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
        // Appended once per package in manifest order, so p.release[i] describes packages[i];
        // add_release_depends pairs them by that index.
        p.release.push_back(std::move(r));
    }
    put_str(d, out, "url", f.url);
    put_str(d, out, "sign", f.sign);
    // The size is written as JSON text, not as a number.
    put_str(d, out, "size", std::to_string(f.size));
    if (dlkey) put_str(d, out, "dlkey", make_dlkey(p));
    if (has_reboot) yyjson_mut_obj_add_int(d, out, "reboot", reboot);
    // Installed-Size counts units of 1024 bytes.
    if (is_package) put_str(d, out, "installSpace", c.installed_size + "K");
    return true;
}

// Like deb_entry, but for a plain script: no control file is read, so the object has no package
// name, version or size. Only fixapt is called with reboot_allowed.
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
    // Holds the package names of the kernel and corvane entries. They are read from the output
    // document, so both entries must be in it before this runs.
    std::set<std::string> installed_first;
    yyjson_mut_val* top = yyjson_mut_doc_get_root(p.out);
    for (const char* k : {"kernel", "corvane"})
        if (yyjson_mut_val* e = yyjson_mut_obj_get(top, k))
            installed_first.insert(yyjson_mut_get_str(yyjson_mut_obj_get(e, "packageName")));
    std::vector<std::string> warnings;
    std::string err;
    if (!publish::resolve_release_depends(p.release, installed_first, warnings, err)) return p.fail(err);
    // Warnings go to stderr and do not stop the build; only an error from the resolver does.
    for (const std::string& w : warnings) fprintf(stderr, "corvane-publish: warning: %s\n", w.c_str());
    // The same index addresses p.release, the manifest's array and pkgs. Skipping or reordering an
    // entry in one of them would attach dependencies to the wrong package.
    for (size_t i = 0; i < p.release.size(); ++i) {
        const publish::ReleaseEntry& r = p.release[i];
        yyjson_val* in = yyjson_arr_get(yyjson_obj_get(manifest, "packages"), i);
        // With nothing resolved the key is left out, unless the manifest wrote one: an explicit
        // empty "depends" stays in the document as an empty array.
        if (r.depends.empty() && !yyjson_obj_get(in, "depends")) continue;
        yyjson_mut_val* arr = yyjson_mut_arr(p.out);
        for (const std::string& d : r.depends) yyjson_mut_arr_add_strncpy(p.out, arr, d.data(), d.size());
        // Index 2 comes right after "packageName" (0) and "version" (1), the first two keys
        // deb_entry adds.
        yyjson_mut_obj_insert(yyjson_mut_arr_get(pkgs, i), yyjson_mut_str(p.out, "depends"), arr, 2);
    }
    return true;
}

}  // namespace

bool build_document(Publisher& p, std::string& text) {
    std::string data;
    if (!read_file(p.opt.manifest, data)) return p.fail(p.opt.manifest + ": " + strerror(errno));
    yyjson_read_err rerr;
    DocPtr doc(yyjson_read_opts(data.data(), data.size(), 0, nullptr, &rerr));
    if (!doc)
        return p.fail(p.opt.manifest + ": not valid JSON at byte " + std::to_string(rerr.pos) + ": " +
                      rerr.msg);
    yyjson_val* root = yyjson_doc_get_root(doc.get());
    // yyjson keeps repeated keys and a lookup returns the first one, so a second value would
    // otherwise be ignored in silence.
    if (!check_unique_keys(p, root)) return false;
    if (!check_keys(p, root, "manifest",
                    {"branchId", "packages", "kernel", "corvane", "preupdate", "postupdate", "fixapt"}))
        return false;

    MutDocPtr out(yyjson_mut_doc_new(nullptr));
    // The pointer is only lent: the document is freed when this function returns, so p.out must
    // not be used after that.
    p.out = out.get();
    yyjson_mut_val* top = yyjson_mut_obj(out.get());
    yyjson_mut_doc_set_root(out.get(), top);

    // Freshness first: the device reads them before anything else.
    if (!p.opt.no_expiry)
        yyjson_mut_obj_add_uint(out.get(), top, "expires",
                                static_cast<unsigned long long>(time(nullptr)) + p.opt.valid_for);
    // The serial must already have been settled; main calls choose_serial before this function.
    yyjson_mut_obj_add_uint(out.get(), top, "serial", p.opt.serial);

    yyjson_val* v = yyjson_obj_get(root, "branchId");
    if (v) {
        if (!yyjson_is_uint(v) && !(yyjson_is_sint(v) && yyjson_get_sint(v) >= 0))
            return p.fail("manifest: \"branchId\" must be an unsigned integer");
        yyjson_mut_obj_add_uint(out.get(), top, "branchId", yyjson_get_uint(v));
    }
    for (const char* k : {"corvane", "kernel"}) {
        if ((v = yyjson_obj_get(root, k))) {
            yyjson_mut_val* e = nullptr;
            if (!deb_entry(p, k, v, false, e)) return false;
            yyjson_mut_obj_add_val(out.get(), top, k, e);
        }
    }
    for (const char* k : {"preupdate", "postupdate", "fixapt"}) {
        if ((v = yyjson_obj_get(root, k))) {
            yyjson_mut_val* e = nullptr;
            if (!script_entry(p, k, v, std::strcmp(k, "fixapt") == 0, e)) return false;
            yyjson_mut_obj_add_val(out.get(), top, k, e);
        }
    }
    // Created even when the manifest has no packages, so the document carries a "packages" array
    // in any case.
    yyjson_mut_val* pkgs = yyjson_mut_arr(out.get());
    if ((v = yyjson_obj_get(root, "packages"))) {
        if (!yyjson_is_arr(v)) return p.fail("manifest: \"packages\" must be an array");
        // The program would handle both entries of one name: download and
        // install the package twice, and count its size twice.
        std::map<std::string, size_t> listed;
        size_t i, n;
        yyjson_val* e;
        yyjson_arr_foreach(v, i, n, e) {
            yyjson_mut_val* m = nullptr;
            std::string what = "packages[" + std::to_string(i) + "]";
            if (!deb_entry(p, what, e, true, m)) return false;
            std::string name = yyjson_mut_get_str(yyjson_mut_obj_get(m, "packageName"));
            // emplace leaves an existing entry alone and returns it, so for a name at 1 and again
            // at 3 the message for packages[3] can point back to packages[1].
            auto [at, fresh] = listed.emplace(name, i);
            if (!fresh)
                return p.fail(what + ": package \"" + name + "\" is listed twice (also packages[" +
                              std::to_string(at->second) + "])");
            yyjson_mut_arr_append(pkgs, m);
        }
    }
    // Has to wait until all packages are recorded, since one package may depend on another listed
    // after it.
    if (!add_release_depends(p, root, pkgs)) return false;
    yyjson_mut_obj_add_val(out.get(), top, "packages", pkgs);

    size_t len = 0;
    // Flags of 0 write the text without white space. The buffer is allocated by yyjson and
    // released by TextPtr after the copy.
    TextPtr written(yyjson_mut_write(out.get(), 0, &len));
    if (!written) return p.fail("cannot write the document");
    text.assign(written.get(), len);
    return true;
}

}  // namespace publish
