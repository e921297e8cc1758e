// Incremental reader of corvane's message stream: records of a decimal
// length, a comma and exactly that many bytes of JSON text, back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace watch {

struct Record {
    uint64_t offset = 0;  // byte offset of the record's first length digit
    std::string text;     // its JSON text
};

class RecordReader {
public:
    // A record longer than this is taken for a broken stream rather than
    // buffered: the largest corvane sends is a check-mode document.
    static constexpr uint64_t kMaxRecord = 64ull << 20;

    // Consumes n bytes and appends every record they complete. false once
    // the stream is malformed; error() then names the byte offset, and
    // later calls consume nothing.
    bool feed(const char* data, size_t n, std::vector<Record>& out);
    // At the end of the stream: false when it ends inside a record.
    bool finish();

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    uint64_t consumed() const { return pos_; }

private:
    bool fail(uint64_t at, const std::string& what);

    bool in_text_ = false;
    bool failed_ = false;
    uint64_t pos_ = 0;           // bytes consumed so far
    uint64_t record_start_ = 0;  // offset of the current record's header
    uint64_t want_ = 0;          // length announced by the current header
    int digits_ = 0;
    std::string text_;
    std::string error_;
};

}  // namespace watch
