// The update planner: which offered packages need work, in dependency
// order, and what they add up to.
#pragma once

#include <cstdint>

#include "ppjson/ppjson.h"

// Size text ("12.5M", "512k", "100") to bytes: a leading number times the
// first unit letter found (K, M, G, T, any case, anywhere in the text). A
// product of 2^64 or more (infinity included) gives the largest count; a
// negative one or a NaN gives 0. null counts as the empty text.
uint64_t parse_size(const char* text);

// Lists (list_only) or installs the entries of cfg's "packages" array that
// need work, each after the entries it depends on. List mode appends a copy
// of each such entry, with "currentVersion", to out (a value of doc).
// Install mode raises reboot for an installed entry whose "reboot" is 2.
// Returns the total size of the entries handled; -1 when an installation
// failed, or when that total would pass the largest signed 64-bit value (no
// message of its own then); -100 when entries were left unprocessed.
// g_install_need_space ends as the handled entries' install spaces plus the
// largest size, stopping at the largest unsigned 64-bit value.
int64_t do_update_packages(PPJson::Value& cfg, bool list_only, PPJson::MutDocument& doc,
                           PPJson::MutValue& out, bool& reboot);
