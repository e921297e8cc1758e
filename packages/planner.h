// The update planner: which offered packages need work, in dependency
// order, and what they add up to.
#pragma once

#include <cstdint>

#include "ppjson/ppjson.h"

// Size text ("12.5M", "512k", "100") to bytes: a leading number times the
// first unit letter found (K, M, G, T, any case, anywhere in the text).
uint64_t parse_size(const char* text);

// Lists (list_only) or installs the entries of cfg's "packages" array that
// need work, each after the entries it depends on. List mode appends a copy
// of each such entry, with "currentVersion", to out (a value of doc).
// Install mode raises reboot for an installed entry whose "reboot" is 2.
// Returns the total size of the entries handled; -1 when an installation
// failed; -100 when entries were left unprocessed.
int64_t do_update_packages(PPJson::Value& cfg, bool list_only, PPJson::MutDocument& doc, PPJson::MutValue& out,
                           bool& reboot);
