/*
 * Collects facts about the device and joins them into the query string that update_run puts after
 * the base URL. build_device_query drives the rest: it gathers file texts, the core package's
 * version and the kernel version, and passes them through URLEncode so that they cannot break the
 * key=value layout. A source that cannot be read leads to a default or a left-out key, not to a
 * failed query.
 */
#include "app/device_query.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "packages/dpkg_status.h"
#include "settings.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

constexpr const char* kArch = "aarch64";

bool strip_here(char c, unsigned flags, unsigned lf_bit, unsigned space_bit) {
    return (c == '\n' && (flags & lf_bit)) || (c == ' ' && (flags & space_bit));
}

}  // namespace

bool get_kernel_version(char* dst) {
    struct utsname u;
    if (uname(&u) != 0) return false;
    // Linux limits each utsname field to 64 characters and a terminator, so the joined text needs
    // at most 129 bytes.
    strcpy(dst, u.release);
    char* space = strchr(u.version, ' ');
    if (space) *space = '\0';
    strcat(dst, u.version);
    return true;
}

bool get_file_text(const char* path, std::string& out, unsigned flags) {
    // Cleared before the open, so a failure leaves empty text; internal_get_machine_id relies on
    // this and ignores the result.
    out.clear();
    util::Fd fd(open(path, O_RDONLY | O_NOATIME | O_CLOEXEC));
    // O_NOATIME is refused on files of other owners unless privileged; the
    // text matters more than the access time.
    if (!fd && errno == EPERM) fd.reset(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[4095];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) {
        const void* zero = memchr(buf, '\0', static_cast<size_t>(n));
        // A zero byte drops only the rest of its chunk: "ab\0cd" read at once adds "ab", and
        // reading goes on.
        out.append(buf, zero ? static_cast<const char*>(zero) - buf : n);
    }
    fd.reset();
    // Line feeds and spaces are stripped from each end in any mix, so a
    // file holding only such characters gives the empty text.
    size_t begin = 0, end = out.size();
    while (begin < end && strip_here(out[begin], flags, kStripLeadingLf, kStripLeadingSpace)) ++begin;
    while (end > begin && strip_here(out[end - 1], flags, kStripTrailingLf, kStripTrailingSpace)) --end;
    out = out.substr(begin, end - begin);
    return true;
}

std::string URLEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(8192);
    // unsigned char keeps bytes from 0x80 up positive, so c >> 4 stays within 0 to 15 as an index
    // into kHex; a space, 0x20, becomes %20.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

int internal_get_machine_id(char* dst) {
    std::string s;
    get_file_text(settings::kDeviceIdFile, s, kStripAll);
    // Ten characters grow to 42 and are cut back to 32, which leaves 22 zeros of padding; a
    // missing file gives 32 zeros.
    if (s.size() < 32) s.append(32, '0');
    s.resize(32);
    unsigned char b[16];
    util::str2bin(s.c_str(), 32, b);
    uint32_t word = 0;
    for (int j = 0; j < 4; ++j) {
        // XORs the four 4-byte groups together, with the first column ending up as the top byte:
        // column results 01, 02, 03, 04 give 0x01020304 before the mask.
        unsigned char x = b[j] ^ b[j + 4] ^ b[j + 8] ^ b[j + 12];
        word = word << 8 | x;
    }
    word ^= settings::kDeviceIdMask;
    int n = snprintf(dst, 41, "%s%08x", s.c_str(), word);
    dst[40] = '\0';
    return n;
}

std::string build_device_query() {
    std::string q = "?rid=" + std::to_string(static_cast<long long>(time(nullptr))) + "&kv=";
    char kernel[256] = "unknown";
    // The result can be ignored: on failure the buffer still holds "unknown".
    get_kernel_version(kernel);
    std::string core_version;
    if (!dpkgstatus_get_deb_status(settings::kCorePackage, &core_version, nullptr)) core_version = "unknown";
    q += URLEncode(kernel);
    q += "&tv=";
    q += URLEncode(core_version);

    std::string s;
    if (get_file_text(settings::kDebianVersionFile, s, kStripAll)) q += "&dv=" + URLEncode(s);
    char id[41];
    if (internal_get_machine_id(id)) q += "&mi=" + URLEncode(id);
    q += "&arch=";
    q += URLEncode(kArch);

    static const struct {
        const char* key;
        const char* path;
    } kInfoFiles[] = {
        {"&vendor=", settings::kDmiSysVendor},
        {"&model=", settings::kDmiProductName},
        {"&edition=", settings::kDeviceInfoEdition},
        {"&platform=", settings::kDeviceInfoPlatform},
        {"&boot_mode=", settings::kDeviceInfoBootMode},
        {"&boot_brand=", settings::kDeviceInfoBootBrand},
        {"&boot_family=", settings::kDeviceInfoBootFamily},
        {"&boot_board=", settings::kDeviceInfoBootBoard},
    };
    for (const auto& f : kInfoFiles) {
        // An empty file still adds its key, with no value after it.
        if (get_file_text(f.path, s, kStripAll)) q += f.key + URLEncode(s);
    }
    return q;
}
