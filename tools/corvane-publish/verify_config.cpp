/*
 * Verifies a signed update-config and prints what it would make a device do. verify_command works
 * on a ScratchCopy: the signature check comes first and leaves the bare document in the copy,
 * which is then parsed and summarised. Failures up to the parse return at once, while a bad
 * "serial" or "expires" only sets the exit status, so the summary is still printed to its end.
 */
#include "tools/corvane-publish/verify_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ppjson/ppjson.h"
#include "service/verify.h"
#include "util/raii.h"
#include "util/util.h"

namespace publish {

namespace {

constexpr off_t kSignatureSize = 256;

// Returns 1 so that a caller can either return the result directly or keep it as the exit status
// and go on.
int fail(const std::string& m) {
    fprintf(stderr, "corvane-publish: %s\n", m.c_str());
    return 1;
}

// A private copy to check, since the check strips the signature from the
// file it is given, as a device's download does.
class ScratchCopy {
public:
    // path_ stays empty until the temporary file exists, so a make() that failed earlier removes
    // nothing.
    ~ScratchCopy() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    bool make(const std::string& from, std::string& err) {
        util::Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) return (err = from + ": " + strerror(errno)), false;
        const char* tmpdir = getenv("TMPDIR");
        std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/corvane-verify-XXXXXX";
        // mkostemp writes the name it chose over the XXXXXX in tmpl, so path_ can be set only
        // afterwards. It is set before the copying starts, so that a copy that fails halfway is
        // deleted too.
        util::Fd out(mkostemp(tmpl.data(), O_CLOEXEC));
        if (!out) return (err = tmpl + ": " + strerror(errno)), false;
        path_ = tmpl;
        char buf[65536];
        ssize_t n;
        while ((n = read(in.get(), buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return (err = from + ": " + strerror(errno)), false;
            // write may take fewer bytes than asked: if 40000 of 65536 go out, the next turn sends
            // the remaining 25536 from off.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(out.get(), buf + off, static_cast<size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return (err = path_ + ": " + strerror(errno)), false;
                off += w;
            }
        }
        return true;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Falls back to the bare number when the time cannot be expressed as a calendar date, for example
// when its year overflows struct tm.
std::string utc(unsigned long t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    char buf[64];
    if (!gmtime_r(&tt, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm))
        return std::to_string(t);
    return buf;
}

// A larger unit is used from two of it upwards, and the division rounds down: 172799 seconds gives
// "47 hours", 172800 gives "2 days".
std::string span(unsigned long seconds) {
    if (seconds >= 2 * 86400) return std::to_string(seconds / 86400) + " days";
    if (seconds >= 2 * 3600) return std::to_string(seconds / 3600) + " hours";
    if (seconds >= 120) return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds) + " seconds";
}

std::string reboot_note(PPJson::Value& e) {
    PPJson::Value& r = e["reboot"];
    return r.isInt() && r.asInt(0) == 2 ? " (restarts the device)" : "";
}

}  // namespace

int verify_command(const std::string& keys_path, const std::string& file) {
    std::string keys;
    if (!util::read_file(keys_path, keys)) return fail(keys_path + ": " + strerror(errno));
    // Tells a wrong file, such as a private key, apart from a signature that does not match.
    if (keys.find("-----BEGIN PUBLIC KEY-----") == std::string::npos)
        return fail(keys_path + ": holds no PEM public key");
    ScratchCopy copy;
    std::string err;
    if (!copy.make(file, err)) return fail(err);
    struct stat st;
    if (stat(copy.path().c_str(), &st) != 0 || st.st_size < kSignatureSize)
        return fail(file + ": shorter than its 256-byte signature");
    // Has to run before the parse, which would otherwise find the signature bytes after the JSON
    // text.
    if (verify_update_config_file_with(copy.path().c_str(), keys.c_str()) != 0)
        return fail(file + ": the signature does not verify against " + keys_path +
                    " (a device with that key refuses it)");
    PPJson::Document doc;
    PPJson::Value root;
    if (!doc.parse(copy.path().c_str(), root, 0) || !root.isObject())
        return fail(file + ": the signed document is not a JSON object (a device refuses it)");

    printf("%s: signature good (%s)\n", file.c_str(), keys_path.c_str());
    if (root["branchId"]) printf("branchId: %lu\n", root["branchId"].asUInt64(0));
    PPJson::Value& pkgs = root["packages"];
    // A "packages" that is not an array counts as 0 entries and is no failure here.
    printf("packages: %lu\n", pkgs.isArray() ? pkgs.size() : 0ul);
    for (unsigned long i = 0; pkgs.isArray() && i < pkgs.size(); ++i) {
        PPJson::Value& e = pkgs[i];
        std::string line =
            std::string("  ") + e["packageName"].asCString("?") + " " + e["version"].asCString("?");
        PPJson::Value& dep = e["depends"];
        for (unsigned long j = 0; dep.isArray() && j < dep.size(); ++j)
            line += (j == 0 ? "  depends: " : ", ") + std::string(dep[j].asCString("?"));
        printf("%s%s\n", line.c_str(), reboot_note(e).c_str());
    }
    // These two are single objects beside the "packages" array, and each is printed only if
    // present.
    for (const char* k : {"kernel", "corvane"}) {
        PPJson::Value& e = root[k];
        if (e)
            printf("%s: %s %s%s\n", k, e["packageName"].asCString("?"), e["version"].asCString("?"),
                   reboot_note(e).c_str());
    }
    std::string scripts;
    for (const char* k : {"preupdate", "postupdate", "fixapt"})
        if (root[k]) scripts += (scripts.empty() ? "" : ", ") + std::string(k) + reboot_note(root[k]);
    printf("scripts: %s\n", scripts.empty() ? "none" : scripts.c_str());

    // From here on a failure is recorded instead of returned, so one run can report both a bad
    // "serial" and a bad "expires". Leaving either out is accepted.
    int status = 0;
    PPJson::Value& serial = root["serial"];
    if (serial) {
        if (!serial.isUInt64())
            status = fail(file + ": \"serial\" is not an unsigned integer (a device refuses it)");
        else
            printf("serial: %lu\n", serial.asUInt64(0));
    }
    PPJson::Value& expires = root["expires"];
    if (expires) {
        if (!expires.isUInt64()) {
            status = fail(file + ": \"expires\" is not an unsigned integer (a device refuses it)");
        } else {
            // The comparison picks the order of the subtraction, so the unsigned difference cannot
            // wrap. With at = now + 7200 this prints "in 2 hours"; at = now already counts as
            // expired and prints "expired 0 seconds ago".
            unsigned long at = expires.asUInt64(0), now = static_cast<unsigned long>(time(nullptr));
            printf("expires: %s (%s %s)\n", utc(at).c_str(), at > now ? "in" : "expired",
                   (at > now ? span(at - now) : span(now - at) + " ago").c_str());
            if (at <= now)
                status = fail(file + ": expired on " + utc(at) + ": devices refuse it; publish again");
        }
    }
    return status;
}

}  // namespace publish
