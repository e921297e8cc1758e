// One attempt at a package download into its partial file: continues the
// bytes on disk with Range and If-Range when the first answer allowed it,
// otherwise starts from byte 0, and flushes the file at fixed steps so that
// what is on disk is known after a power cut.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/resume.h"

// What the partial file holds and how it may be continued.
struct PartialState {
    Validator validator;  // of the first answer; none: the next attempt starts over
    uint64_t total = 0;   // the whole file's length; 0 while unknown
    uint64_t length = 0;  // bytes in the file
};

// The progress messages of one package across all its attempts: a percent
// is sent only above the last one sent.
struct PackageProgress {
    std::string name;
    int32_t last_percent = -1;
    int64_t last_time_ms = 0;
};

enum class TransferEnd {
    whole,    // the partial file holds the whole file
    broken,   // the transfer broke off; the file holds what came
    refused,  // the answer did not continue the file; nothing was written
    stored,   // the answer's body was stored at the store path instead, as for any download
};

struct TransferResult {
    TransferEnd end = TransferEnd::broken;
    bool appended = false;   // the answer continued the bytes on disk
    bool restarted = false;  // the file was emptied: what it holds came in this attempt
};

// Called after the file was flushed to the disk (at every step and when
// the attempt ends short), with what it then holds.
using FlushedHook = std::function<void(const PartialState&)>;

// Fetches url into fd (the partial file, open for writing). store_path
// receives the body of an answer that is no file at all (an error page to
// a request from byte 0), as any download stores it, so the caller's digest
// check sees what the server sent; with last, also the body of an answer
// that does not continue the file, which otherwise only fails the attempt.
TransferResult transfer_package(const char* url, int fd, PartialState& st, const char* store_path, bool last,
                                PackageProgress& progress, const FlushedHook& flushed);
