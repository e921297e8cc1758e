/*
 * Fetches one line from the UUID source and ends it as a string.
 */
#include "util/guid.h"

#include <fcntl.h>
#include <unistd.h>

#include "settings.h"
#include "util/raii.h"

namespace util {

void mkguidstr(char* buf) {
    Fd fd(open(settings::kUuidSource, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    ssize_t n = read(fd.get(), buf, 39);
    if (n <= 0) {
        buf[0] = '\0';
        return;
    }
    // Reading at most 39 bytes keeps buf[n] inside 40.
    if (buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    else
        buf[n] = '\0';
}

}  // namespace util
