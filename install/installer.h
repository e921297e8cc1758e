// Installing one Debian package: download, digest check, dpkg, with the
// guarded path for the core package.
#pragma once

#include <cstdint>

// Downloads the package named by url (signed with dlkey when given) into the
// download directory, checks it against sign and installs it with dpkg,
// sending each step on the message pipe. The core package is installed with
// its rollback net. true when installed; false after the one "fail"
// message. currentVersion and version only go into error reports.
bool do_update(const char* url, const char* packageName, const char* sign, uint64_t size, const char* dlkey,
               const char* currentVersion, const char* version);
