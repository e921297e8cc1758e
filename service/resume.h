// When a package transfer may continue a partial file: the validator the
// first answer gave, the request headers of a resuming attempt, and what to
// do with an answer, decided from its headers before its first body byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What names one version of a file on the server.
struct Validator {
    enum Kind { none, etag, date } kind = none;
    std::string value;
};

// The facts of one answer, gathered from its header lines.
struct Answer {
    long status = 0;
    bool has_length = false;
    uint64_t length = 0;  // Content-Length
    bool has_range = false;
    uint64_t range_first = 0, range_last = 0, range_total = 0;  // Content-Range
    std::string etag, last_modified;

    // Takes one header line (the status line starts a new answer).
    void take_line(const char* line, size_t len);
    // The validator to resume with later: a strong ETag, else Last-Modified;
    // none without a Content-Length (the total would be unknown).
    Validator validator() const;
};

// What an attempt does with its answer's body.
enum class Take {
    append,      // a 206 from the bytes on disk on, of the same total: written after them
    start_over,  // a 200: the file starts over from its body
    refuse,      // a resuming attempt's other answers: the file stays as it was
    store,       // a fresh attempt's other answers: the body is the download, as for any file
};

// from: the bytes on disk the attempt asked to continue after (0: it sent
// no range); total: the whole file's length as the first answer gave it.
Take decide(const Answer& a, uint64_t from, uint64_t total);

// The header lines a resuming attempt sends.
std::string range_header(uint64_t from);
std::string if_range_header(const Validator& v);
