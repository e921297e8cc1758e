/*
 * Builds the JSON messages for success and failure and writes them to the descriptor in
 * g_output_pipe. Text values go through to_json_string before format_message sets them between
 * quotes, and send passes the finished text to output_json, which writes a length header and then
 * the body through pipe_send. The messages echo the request id from g_reqid. A failure is also
 * handed to the hook in g_error_reporter, if one is set, after its message has been sent.
 */
#include "runtime/messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/state.h"

namespace {
error_reporter_fn g_error_reporter = nullptr;
}

void set_error_reporter(error_reporter_fn fn) { g_error_reporter = fn; }

bool pipe_send(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void output_json(const char* text, long len) {
    if (!text) return;
    if (len == -1) len = static_cast<long>(strlen(text));
    if (len <= 0) return;
    char header[64];
    // The seven bytes {"a":1} get the header "7,". The largest 64-bit count has 20 digits, so the
    // header fits with room to spare.
    int hn = snprintf(header, sizeof header, "%lu,", static_cast<unsigned long>(len));
    if (!pipe_send(g_output_pipe, header, static_cast<size_t>(hn))) return;
    pipe_send(g_output_pipe, text, static_cast<size_t>(len));
}

std::string to_json_string(const char* text) {
    std::string out;
    out.reserve(256);
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // A raw control byte makes a record that no JSON reader takes.
                if (static_cast<unsigned char>(*p) < 0x20) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(*p)));
                    out += esc;
                } else {
                    out += *p;
                }
        }
    }
    return out;
}

std::string format_message(const char* fmt, ...) {
    // Messages are formed at their full length, so a long package name or
    // request id can never leave a cut, invalid record.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    // n leaves out the terminator, so 1023 characters still fit in buf and 1024 do not.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

static void send(const std::string& msg) { output_json(msg.data(), static_cast<long>(msg.size())); }

void output_completed(bool reboot) {
    std::string reqid = to_json_string(g_reqid);
    if (reboot)
        send(format_message("{\"result\":\"succ\",\"reboot\":true,\"reqid\":\"%s\"}", reqid.c_str()));
    else
        send(format_message("{\"result\":\"succ\",\"reqid\":\"%s\"}", reqid.c_str()));
}

void output_error(int32_t code, const char* packageName, const char* currentVersion,
                  const char* targetVersion) {
    std::string reqid = to_json_string(g_reqid);
    if (packageName) {
        // A negative code is printed as its unsigned value, -1 as 4294967295, while the reporter
        // hook below gets the signed one.
        send(format_message("{\"packageName\":\"%s\",\"errno\":%u,\"result\":\"fail\",\"reqid\":\"%s\"}",
                            to_json_string(packageName).c_str(), static_cast<uint32_t>(code), reqid.c_str()));
    } else {
        send(format_message("{\"errno\":%u,\"result\":\"fail\",\"reqid\":\"%s\"}",
                            static_cast<uint32_t>(code), reqid.c_str()));
    }
    if (g_error_reporter) g_error_reporter(code, packageName, currentVersion, targetVersion);
}
