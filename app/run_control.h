// Marker files and the run lock.
#pragma once

#include <cstdint>

// True when an entry exists at path (a link counts by itself) owned by uid 0.
bool exists_and_owner_is_root(const char* path);

// 0 when this process now holds the run lock, 1 when it does not.
int32_t is_running();

// Non-blocking exclusive record lock over the whole file: 0 granted, -1 not.
int lockfile(int fd);

// Releases the run lock by closing its descriptor.
void unlock_running();
