// The message pipe: length-prefixed JSON records ("<len>,<json>") on
// g_output_pipe, and the error codes callers see.
#pragma once

#include <cstdint>
#include <string>

// Error codes of the "errno" field.
enum : uint32_t {
    kErrConfigDownload = 0x1F0000,
    kErrConfig = 0x1F0004,
    kErrScript = 0x1F0005,
    kErrSystem = 0x1000,
    kErrNoSpace = 0x1003,
    kErrDownload = 0x9100,
    kErrDigest = 0x9110,
    kErrInstall = 0x9150,
};

// Writes all len bytes, repeating short writes; false at the first write
// that writes nothing or fails.
bool pipe_send(int fd, const void* data, size_t len);

// One record; len -1 measures text up to its terminator; len <= 0 sends
// nothing.
void output_json(const char* text, long len);

// text with the seven JSON escapes applied (", \, \b, \t, \n, \f, \r).
std::string to_json_string(const char* text);

void output_completed(bool reboot);

// Sends the "fail" message and posts the error report.
void output_error(int32_t code, const char* packageName, const char* currentVersion,
                  const char* targetVersion);

// Formats a message; the result is never cut, whatever its length.
std::string format_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The error report hook output_error calls; the program installs the
// service's report_error at start. Nothing is reported while it is unset.
using error_reporter_fn = void (*)(int32_t code, const char* packageName, const char* currentVersion,
                                   const char* targetVersion);
void set_error_reporter(error_reporter_fn fn);
