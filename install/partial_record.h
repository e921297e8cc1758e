// The record beside a partial package file: what the file holds, of which
// version of which URL, as of which boot.
#pragma once

#include <cstdint>
#include <string>

#include "service/package_transfer.h"

struct PartialRecord {
    std::string path;  // the plain URL's path
    PartialState state;
    std::string boot_id;
};

// This boot's id; empty when it cannot be read (no record then matches it).
std::string current_boot_id();

// Reads dirfd/name; false when it is missing, too long or not a record
// this program wrote (the caller then discards the partial file).
bool read_partial_record(int dirfd, const std::string& name, PartialRecord& out);

// Writes the record under a temporary name, flushes it, renames it over
// name and flushes the directory. false when any step failed.
bool write_partial_record(int dirfd, const std::string& name, const PartialRecord& r);
