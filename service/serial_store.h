// The highest update-config serial this device has accepted from each base
// URL: one line "<serial> <base URL>" each in settings::kSerialStore.
#pragma once

#include <cstdint>

// The serial stored for base_url; false when none is: no line for it, or a
// store that is missing, unreadable, a link or not root's (each logged).
bool serial_store_get(const char* base_url, uint64_t& serial);

// Raises base_url's serial to serial. The store is re-read under the lock
// and written only when serial is above what it holds, so two runs at once
// never lower it and an equal serial wears nothing. The new store is
// flushed before it is renamed into place and the directory flushed after,
// so a power cut leaves the old store or the new one. false (logged) when
// it could not be written.
bool serial_store_raise(const char* base_url, uint64_t serial);
