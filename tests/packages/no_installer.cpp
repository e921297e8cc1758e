// Stands in for the installer while install/ has none: list mode must never
// install, so any call fails the test that made it.
#include <gtest/gtest.h>

#include "install/installer.h"

bool do_update(const char*, const char* packageName, const char*, uint64_t, const char*, const char*,
               const char*) {
    ADD_FAILURE() << "list mode installed " << packageName;
    return false;
}
