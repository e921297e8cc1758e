// The partial files of package downloads, in root's own directory beside
// the download directory, each named by the package's digest, with its
// record beside it. All access goes through the directory's descriptor.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "install/partial_record.h"
#include "util/raii.h"

// The name of a package's partial file: its digest in lower case. Empty
// when the package gets none: its sign is not 64 hex digits, or digests
// are not checked in this run.
std::string partial_name(const char* sign);

class PartialStore {
public:
    // Makes or checks the directory; false when none could be had (the
    // downloads then keep nothing).
    bool open();

    // The partial file, created when missing; none when what is there is
    // not a regular file of root's with one link.
    util::Fd open_file(const std::string& name);
    bool read_record(const std::string& name, PartialRecord& r);
    bool write_record(const std::string& name, const PartialRecord& r);
    // The file and its record go.
    void discard(const std::string& name);
    // Moves the whole file to path (same file system) and drops its record.
    bool publish(const std::string& name, const std::string& path);

    // Removes every partial file whose name is not in offered, or that was
    // last written more than the kept days ago, with its record, and
    // anything else in the directory that is no partial file or record.
    void clean(const std::set<std::string>& offered);

private:
    util::Fd dir_;
};

// The bytes of the package named by sign that a record says are on disk;
// 0 when there is none. Reads only: no directory is made.
uint64_t partial_kept_bytes(const char* sign);
