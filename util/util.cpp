#include "util/util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/raii.h"

namespace util {

char* format_path(const char* src, char* dst, size_t size) {
    if (size == 0) return nullptr;
    size_t n = 0;
    for (const char* p = src; *p; ++p) {
        if (*p == '/' && n > 0 && dst[n - 1] == '/') continue;
        dst[n++] = *p;
        // Keeps n below size, leaving room for the terminator.
        if (n >= size) return nullptr;
    }
    if (n > 1 && dst[n - 1] == '/') --n;
    dst[n] = '\0';
    return dst;
}

int mkdirs(const char* path, mode_t mode, uid_t uid, gid_t gid) {
    char buf[4096];
    int last_errno = 0;
    if (!format_path(path, buf, sizeof buf)) {
        last_errno = ENAMETOOLONG;
    } else {
        char* p = buf;
        while (*p == '/') ++p;
        while (*p) {
            char* end = p;
            while (*end && *end != '/') ++end;
            // Cutting the text at each slash makes buf name one level at a time: "/a/b" gives
            // "/a", then "/a/b".
            char saved = *end;
            *end = '\0';
            bool stop = false;
            if (mkdir(buf, mode) != 0) {
                last_errno = errno;
                // An existing level is passed over and keeps its owner, since chown runs only
                // after a successful mkdir.
                if (errno != EEXIST) stop = true;
            } else if (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) {
                if (chown(buf, uid, gid) != 0) {
                    last_errno = errno;
                    // Without the privilege to change owners, the walk goes on and the level keeps
                    // its creator's ownership.
                    if (errno != EPERM) stop = true;
                }
            }
            *end = saved;
            if (stop || !saved) break;
            p = end + 1;
        }
    }
    struct stat st;
    // The final state decides the result, so levels that already existed don't count as failure.
    int ok = (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
    // stat may have changed errno. The restored value can be EEXIST even on success, so only the
    // return value tells the outcome.
    errno = last_errno;
    return ok;
}

void bin2str(const unsigned char* data, int len, char* out, bool lower) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
}

bool read_file(const std::string& path, std::string& data) {
    FilePtr f(fopen(path.c_str(), "rbe"));
    if (!f) return false;
    data.clear();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart. After an error
    // data holds what was read so far.
    return !ferror(f.get());
}

static unsigned char hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return 0;
}

void str2bin(const char* hex, int len, unsigned char* out) {
    // The terminator is not counted, so "4f" gives len 2 and one byte, 4 << 4 | 15 = 0x4f.
    if (len < 0) len = static_cast<int>(strlen(hex));
    for (int i = 0; i < len; i += 2) {
        // With an odd len the last low nibble is the character after the
        // counted ones (the terminator of a whole text, giving 0).
        out[i / 2] = static_cast<unsigned char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
    }
}

bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

bool is_utf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned c = *p++;
        if (c < 0x80) continue;
        int more;
        unsigned min, cp;
        if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        for (; more > 0; --more, ++p) {
            if ((*p & 0xC0) != 0x80) return false;  // also the terminator
            cp = (cp << 6) | (*p & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    return true;
}

}  // namespace util
