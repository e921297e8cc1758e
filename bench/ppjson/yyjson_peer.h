// The check run's JSON work written directly on yyjson.
#pragma once

#include <cstddef>
#include <string>

// Parses the update-config text, plans in list mode and writes the check
// document, all on yyjson; the compact text (malloc'd) or null.
char* peer_check_run(const std::string& text, const char* kernel_version, size_t* len);
