// The pieces every device test and device benchmark shares, beside the
// sandbox (sandbox.h) and the reference service (service.h): test data,
// host files, one JSON reader, a published repository's own entries, the
// core package's tree and the state of a device's packages. Nothing here
// needs GoogleTest; world.h holds the pieces that report to it.
#pragma once

#include <yyjson.h>

#include <map>
#include <string>
#include <vector>

#include "sandbox/reference_service.h"
#include "sandbox/sandbox.h"

namespace kit {

using sandbox::Device;
using sandbox::LogLine;
using sandbox::machine_id;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;
using sandbox::shell_quote;

// The device id file text every kit device gets (machine id: sandbox::machine_id).
inline constexpr const char* kDeviceIdText = "00112233445566778899aabbccddeeff";

// Bytes that do not compress, so a package's file is as long as its content;
// the same seed gives the same bytes.
std::string noise(size_t n, unsigned seed);

// A host file's bytes (empty when it cannot be read).
std::string slurp(const std::string& path);
// A host file's size in bytes; -1 when it cannot be opened.
long long file_size(const std::string& path);
// Writes a host file; throws std::runtime_error when it cannot.
void spit(const std::string& path, const std::string& content);

// Runs a shell command line on the host; its standard output is captured,
// its standard error goes to the test log. status is -1 when it did not exit.
struct ShellResult {
    int status = -1;
    std::string out;
};
ShellResult sh(const std::string& cmd);

// Random bytes from a seed (the standard Mersenne twister): the same seed
// gives the same bytes on every machine.
std::string random_bytes(size_t n, unsigned seed);

// Lower-case hexadecimal digits of n bytes.
std::string hex(const unsigned char* p, size_t n);

// A host folder under /tmp, removed with everything in it at the end of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One parsed JSON text. Readers answer def where a member is missing or of
// another type.
class Json {
public:
    explicit Json(const std::string& text);
    ~Json();
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;

    // The text parsed, and its root is an object.
    bool ok() const { return doc_ && yyjson_is_obj(root()); }
    bool parsed() const { return doc_ != nullptr; }
    yyjson_doc* doc() const { return doc_; }
    yyjson_val* root() const { return yyjson_doc_get_root(doc_); }
    yyjson_val* get(const char* key) const { return yyjson_obj_get(root(), key); }
    long long num(const char* key, long long def = -999) const { return num(root(), key, def); }
    std::string str(const char* key, const std::string& def = "<none>") const {
        return str(root(), key, def);
    }
    // Member names of the root object in document order.
    std::vector<std::string> keys() const;

    static long long num(yyjson_val* obj, const char* key, long long def = -999);
    static std::string str(yyjson_val* obj, const char* key, const std::string& def = "<none>");

private:
    yyjson_doc* doc_;
};

// What an update-config offers for one file of the repository.
struct Entry {
    std::string path;  // relative to the repository, e.g. "pool/foo_1.0_all.deb"
    std::string name;  // packageName; empty for a script
    std::string url, sign, size, dlkey;
};

// The repository's update-config as published, and its entries.
class Published {
public:
    // Reads repo.update_config_path(); ok() is false when there is no
    // signed document there.
    explicit Published(const Repo& repo);

    bool ok() const { return ok_; }
    // The document without its 256-byte signature.
    const std::string& document() const { return document_; }
    // The packages' and scripts' entries by repository path, in no order.
    const std::map<std::string, Entry>& entries() const { return entries_; }
    // The entry of a repository path; throws std::out_of_range when the
    // update-config does not offer it.
    const Entry& entry(const std::string& path) const { return entries_.at(path); }
    // The packages in document order.
    const std::vector<Entry>& packages() const { return packages_; }
    // The document's "serial" (0 when it has none).
    unsigned long long serial() const { return serial_; }

private:
    bool ok_ = false;
    std::string document_;
    std::map<std::string, Entry> entries_;
    std::vector<Entry> packages_;
    unsigned long long serial_ = 0;
};

// Repository path of a package file built by Repo::add_deb.
std::string pool(const std::string& name, const std::string& version);

// The core package's tree at a version: /usr/vark/VERSION and the scripts
// the updater runs as the web server's and the daemon's self-tests (their
// text as given), plus any further files.
std::map<std::string, std::string> core_tree(const std::string& version, const std::string& nginx_test,
                                             const std::string& daemon_test,
                                             const std::map<std::string, std::string>& more = {});
// A self-test script that exits with status.
std::string exits(int status);

// A package as the device's dpkg knows it; both empty when it does not.
struct Package {
    std::string version;
    std::string status;  // "install ok installed", "deinstall ok config-files", ...
    bool installed() const { return status == "install ok installed"; }
    // "<version> <status>", or empty when dpkg does not know the package.
    std::string text() const { return version.empty() && status.empty() ? "" : version + " " + status; }
};
Package package(Device& dev, const std::string& name);

// Makes the device's dpkg flush what it writes, as a device's does: drops
// the build machine's force-unsafe-io configuration.
Result drop_unsafe_io(Device& dev);

// Installs repository packages on the device with its dpkg (one call, in
// the order given); the result of dpkg.
Result dpkg_install(Device& dev, const Repo& repo, const std::vector<std::string>& paths);

// What a failed run may not leave: an update-config file, or a package or
// script in the download folder (one name a line).
std::string leftovers(Device& dev);

// The failure record of a run with request id "R" (of a package, when named).
std::string fail_record(unsigned code, const std::string& pkg = "");

// Log lines of requests to path.
std::vector<LogLine> requests_to(const std::vector<LogLine>& log, const std::string& path);

}  // namespace kit
