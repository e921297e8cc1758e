// Freshness of a verified update-config: a signature proves who made it, not
// when, so an old document replayed by anyone on the path must be refused.
#pragma once

#include "ppjson/ppjson.h"

// Checks the document's optional "expires" (seconds since the epoch) and
// "serial" (unsigned 64-bit), both unsigned integers when present:
//   - "expires" more than settings::kConfigExpiryToleranceSeconds before the
//     device's clock: refused;
//   - "serial" below the highest accepted from base_url: refused (equal is
//     accepted: a check run and an update run fetch the same release);
//   - no "serial" once one was accepted from base_url: refused.
// An accepted serial above the stored one is recorded. With verification
// switched off (g_no_verify) nothing is checked and the store is left
// alone. false, after a log line at error priority naming the rule and the
// values, when the document must not be used.
bool check_freshness(PPJson::Value& root, const char* base_url);
