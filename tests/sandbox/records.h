// Reader of the message pipe's "<length>,<json>" records.
#pragma once

#include <string>
#include <vector>

namespace records {

struct Decoded {
    std::vector<std::string> texts;  // each record's JSON text
    bool ok = true;                  // the stream was well formed to its end
    std::string error;               // what was wrong, when not ok
};

// Decimal digits without sign or leading zero, a comma, exactly that many
// bytes; repeated to the end of the stream.
inline Decoded decode(const std::string& stream) {
    Decoded d;
    size_t i = 0;
    while (i < stream.size()) {
        size_t j = i;
        while (j < stream.size() && stream[j] >= '0' && stream[j] <= '9') ++j;
        if (j == i || j >= stream.size() || stream[j] != ',') {
            d.ok = false;
            d.error = "no length header at byte " + std::to_string(i);
            return d;
        }
        if (stream[i] == '0') {
            d.ok = false;
            d.error = "length with leading zero or zero length at byte " + std::to_string(i);
            return d;
        }
        unsigned long long len = std::stoull(stream.substr(i, j - i));
        if (len > stream.size() - j - 1) {
            d.ok = false;
            d.error = "record at byte " + std::to_string(i) + " cut short";
            return d;
        }
        d.texts.push_back(stream.substr(j + 1, len));
        i = j + 1 + len;
    }
    return d;
}

}  // namespace records
