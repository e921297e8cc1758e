/*
 * Splits a byte stream that arrives in pieces of any size into length-prefixed records. Header
 * digits and text are two states kept in members, so a piece may end anywhere and the next call
 * carries on from there. Text is copied in bulk, header characters are taken one at a time. The
 * first malformed byte latches a failure that feed() and finish() both test before doing anything
 * else.
 */
#include "tools/corvane-watch/record_reader.h"

namespace watch {

bool RecordReader::fail(uint64_t at, const std::string& what) {
    failed_ = true;
    error_ = "malformed record stream at byte " + std::to_string(at) + ": " + what;
    return false;
}

bool RecordReader::feed(const char* data, size_t n, std::vector<Record>& out) {
    if (failed_) return false;
    size_t i = 0;
    while (i < n) {
        if (in_text_) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(want_ - text_.size(), n - i));
            text_.append(data + i, take);
            i += take;
            pos_ += take;
            if (text_.size() == want_) {
                out.push_back(Record{record_start_, std::move(text_)});
                // A moved-from string has an unspecified value, so it is emptied before the next
                // record's text is appended to it.
                text_.clear();
                in_text_ = false;
                want_ = 0;
                digits_ = 0;
            }
            continue;
        }
        char c = data[i];
        if (c >= '0' && c <= '9') {
            if (digits_ == 0) record_start_ = pos_;
            if (digits_ == 0 && c == '0') return fail(pos_, "a length may not start with 0");
            want_ = want_ * 10 + static_cast<uint64_t>(c - '0');
            ++digits_;
            // Tested after each digit, so want_ is at most ten times kMaxRecord plus 9 here and
            // cannot wrap, however many digits arrive.
            if (want_ > kMaxRecord)
                return fail(record_start_, "record length over " + std::to_string(kMaxRecord) + " bytes");
        } else if (c == ',' && digits_ > 0) {
            in_text_ = true;
        } else if (c == ',') {
            return fail(pos_, "comma without a length");
        } else {
            return fail(pos_, std::string("expected a length digit") + (digits_ ? " or a comma" : ""));
        }
        ++i;
        ++pos_;
    }
    return true;
}

bool RecordReader::finish() {
    if (failed_) return false;
    if (in_text_ || digits_ > 0)
        return fail(record_start_, "the stream ends inside a record (" + std::to_string(text_.size()) +
                                       " of " + std::to_string(want_) + " bytes)");
    return true;
}

}  // namespace watch
