/*
 * Decides whether a configuration document may be used, from its optional expiry and serial and
 * from the serial stored for its base URL. Both fields are read and type-checked first, then the
 * expiry is held against the clock, then the serial against the store. The store is raised only
 * once no rule has refused the document, so a refused one cannot move it.
 */
#include "service/freshness.h"

#include <syslog.h>

#include <cinttypes>
#include <cstdint>
#include <ctime>

#include "runtime/state.h"
#include "service/serial_store.h"
#include "settings.h"

namespace {

// A present field must be an unsigned integer; absent is fine.
bool unsigned_field(PPJson::Value& root, const char* key, bool& present, uint64_t& value) {
    PPJson::Value& v = root[key];
    present = static_cast<bool>(v);
    // value is left as the caller set it, so only present tells a missing field from a real 0.
    if (!present) return true;
    if (!v.isUInt64()) {
        syslog(LOG_ERR, "update-config refused: \"%s\" is not an unsigned integer.\n", key);
        return false;
    }
    value = v.asUInt64(0);
    return true;
}

bool expired(uint64_t expires, int64_t now) {
    // A clock at or before the epoch cannot show that anything has expired. Returning here for an
    // expiry not yet reached also keeps the unsigned subtraction below from wrapping, as 1000 -
    // 1050 would.
    if (now <= 0 || expires >= static_cast<uint64_t>(now)) return false;
    return static_cast<uint64_t>(now) - expires > static_cast<uint64_t>(settings::kConfigExpiryToleranceSeconds);
}

}  // namespace

bool check_freshness(PPJson::Value& root, const char* base_url) {
    if (g_no_verify) return true;
    bool has_expires = false, has_serial = false;
    uint64_t expires = 0, serial = 0;
    if (!unsigned_field(root, "expires", has_expires, expires) || !unsigned_field(root, "serial", has_serial, serial))
        return false;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (has_expires && expired(expires, now)) {
        syslog(LOG_ERR,
               "update-config refused: it expired at %" PRIu64 " and the clock reads %" PRId64
               " (tolerance %" PRId64 " s).\n",
               expires, now, settings::kConfigExpiryToleranceSeconds);
        return false;
    }
    uint64_t seen = 0;
    // With nothing stored for this base URL, a first serial is accepted whatever its value, 0
    // included.
    const bool has_seen = serial_store_get(base_url, seen);
    if (has_seen && !has_serial) {
        syslog(LOG_ERR, "update-config refused: it has no serial, and serial %" PRIu64 " was accepted from %s.\n",
               seen, base_url);
        return false;
    }
    if (has_seen && serial < seen) {
        syslog(LOG_ERR,
               "update-config refused: serial %" PRIu64 " is below %" PRIu64 ", the highest accepted from %s.\n",
               serial, seen, base_url);
        return false;
    }
    // The document is good either way: a store that cannot be written is
    // logged, and the next run checks against what it holds.
    if (has_serial && (!has_seen || serial > seen)) serial_store_raise(base_url, serial);
    return true;
}
