// What the device tells the update service about itself: the query string
// appended to the service's base URL, and the machine id that also signs
// the reports.
#pragma once

#include <string>

// Strip options of get_file_text.
enum : unsigned {
    kStripLeadingLf = 1,
    kStripTrailingLf = 2,
    kStripLeadingSpace = 4,
    kStripTrailingSpace = 8,
    kStripAll = 15,
};

// Kernel release followed directly by the version's first word (e.g.
// "6.1.0-18-arm64#1"). dst holds at least 130 bytes; false (dst untouched)
// when uname fails.
bool get_kernel_version(char* dst);

// The file's text, each chunk cut at its first zero byte, with the line
// feeds and spaces that flags name stripped from its ends. false only when
// the file cannot be opened (out then empty).
bool get_file_text(const char* path, std::string& out, unsigned flags);

// Letters, digits and "-_./" stay; every other byte becomes %XX (upper case).
std::string URLEncode(const std::string& text);

// 32 characters of the device id file (padded with '0') and an 8-digit
// lower-case check word; writes 40 characters and a terminator into dst
// (at least 41 bytes) and returns 40.
int internal_get_machine_id(char* dst);

// "?rid=<now>&kv=...&tv=...[&dv=...]&mi=...&arch=aarch64[&vendor=...]..." in
// the order the update service expects; optional keys only for files that
// can be opened.
std::string build_device_query();
