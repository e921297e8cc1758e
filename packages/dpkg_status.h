// Installed packages, read straight from dpkg's status file (never through a
// query tool). Only the Package, Status and Version fields are looked at.
#pragma once

#include <string>

// Merges every installed package ("install ok installed" or "hold ok
// installed") of the status file into g_deb_list, a later paragraph of the
// same name overwriting an earlier one. 1 after reading the file to its end,
// 0 when it cannot be opened (g_deb_list is then left alone).
int parse_deb_list();
int parse_deb_list_from(const char* status_path);

// Finds the first paragraph for name, whatever its status. 1 when found:
// its version and status texts are copied to *version and *status, each
// only when that pointer is not null. 0 when there is no such paragraph or
// the file cannot be opened; the outputs are then untouched.
int dpkgstatus_get_deb_status(const char* name, std::string* version, std::string* status);
int dpkgstatus_get_deb_status_from(const char* status_path, const char* name, std::string* version,
                                   std::string* status);
