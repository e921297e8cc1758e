/* The peer: libdpkg's own parsing and comparison. Kept in C and apart from
 * the benchmark's C++ side, because libdpkg's struct dpkg_version and
 * parseversion share their names with ours. */
#define LIBDPKG_VOLATILE_API 1
#include "libdpkg_peer.h"

#include <dpkg/dpkg-db.h>
#include <dpkg/dpkg.h>
#include <dpkg/version.h>

int libdpkg_compare(const char* a, const char* b) {
    struct dpkg_version va, vb;
    struct dpkg_error err = DPKG_ERROR_INIT;
    if (parseversion(&va, a, &err) < 0 || parseversion(&vb, b, &err) < 0) {
        dpkg_error_destroy(&err);
        return -100;
    }
    int r = dpkg_version_compare(&va, &vb);
    return (r > 0) - (r < 0);
}

void libdpkg_release(void) { nffreeall(); }
