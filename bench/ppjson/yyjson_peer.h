// The check run's JSON work written directly on yyjson.
#pragma once

#include <yyjson.h>

#include <cstddef>
#include <string>

// Parses the update-config text, plans in list mode and writes the check
// document, all on yyjson; the compact text (malloc'd) or null. The parsed
// update-config and the check document are handed to the caller, who frees
// them.
char* peer_check_run(const std::string& text, const char* kernel_version, size_t* len, yyjson_doc** kept_cfg,
                     yyjson_mut_doc** kept_check);
