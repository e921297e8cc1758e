// Debian version order: epoch, upstream version, Debian revision, compared
// the way dpkg compares them ('~' before everything, even the end of text).
#pragma once

#include <cstdint>
#include <string>

struct dpkg_version {
    uint32_t epoch = 0;    // 0 without a colon; never above 2147483647
    std::string version;   // upstream part, up to the last hyphen
    std::string revision;  // after the last hyphen; empty without one
};

// Parses a version text (null counts as the empty text). 0 on success; on
// failure writes dpkg's message and a newline to standard error and returns
// -1 (out is then unusable).
int parseversion(dpkg_version* out, const char* text);

// Orders two version parts; null counts as the empty text. The sign of the
// result is the order (negative when a sorts first), the magnitude is noise.
int verrevcmp(const char* a, const char* b);

// -1, 0 or 1 as a is older than, equal to or newer than b; -100 when a (or
// else b) does not parse, with one message on standard error. b is not
// parsed once a has failed.
int dpkg_compare_version_string(const char* a, const char* b);
