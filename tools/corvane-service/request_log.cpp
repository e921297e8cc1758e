/*
 * Writes each request as one line of JSON to an append-only file. The file must be opened before
 * the first write. Each entry is built and serialized without the lock, which is taken only to put
 * the finished line into the shared descriptor.
 */
#include "request_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <ctime>

namespace svc {

namespace {

using MutDocPtr = util::CPtr<yyjson_mut_doc, yyjson_mut_doc_free>;

}  // namespace

// Replaces each byte that starts no valid sequence with U+FFFD and moves on by one byte, so valid
// text after it survives. The overlong pair C0 AF becomes two replacements.
std::string utf8_clean(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        // The length test comes first, so a sequence cut off at the end of the input is never read
        // past it.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms, UTF-16 surrogates and values past U+10FFFF.
            unsigned long cp = c & (0x7F >> len);
            // E2 82 AC starts as 2, becomes 0x82 and then 0x20AC, which is above the 0x800 minimum
            // for three bytes.
            for (size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
            static const unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool RequestLog::open(const std::string& path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    return static_cast<bool>(fd_);
}

void RequestLog::write(const LogEntry& e) {
    MutDocPtr doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc* d = doc.get();
    yyjson_mut_val* o = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, o);
    // yyjson's writer fails on invalid UTF-8, so one bad value would lose the whole entry. The
    // copying call is needed because the repaired string dies with this lambda.
    auto str = [&](const char* k, const std::string& v) {
        std::string clean = utf8_clean(v);
        yyjson_mut_obj_add_strncpy(d, o, k, clean.data(), clean.size());
    };
    // Null marks a value the request did not carry, as distinct from one sent empty.
    auto opt = [&](const char* k, bool has, const std::string& v) {
        if (has)
            str(k, v);
        else
            yyjson_mut_obj_add_null(d, o, k);
    };
    yyjson_mut_obj_add_int(d, o, "time", static_cast<long long>(time(nullptr)));
    str("method", e.method);
    str("host", e.host);
    yyjson_mut_obj_add_int(d, o, "port", e.port);
    yyjson_mut_obj_add_bool(d, o, "tls", e.tls);
    str("path", e.path);
    str("query", e.query);
    opt("ts", e.has_ts, e.ts);
    opt("sign", e.has_sign, e.sign);
    opt("range", e.has_range, e.range);
    opt("ifRange", e.has_if_range, e.if_range);
    str("body", e.body);
    yyjson_mut_obj_add_uint(d, o, "bodyLength", e.body_length);
    yyjson_mut_obj_add_int(d, o, "status", e.status);
    str("verdict", e.verdict);
    if (!e.fault.empty()) str("fault", e.fault);
    if (e.has_mi) yyjson_mut_obj_add_bool(d, o, "deviceIdValid", e.mi_valid);
    size_t len = 0;
    util::TextPtr text(yyjson_mut_write(d, 0, &len));
    if (!text) return;
    std::string line(text.get(), len);
    line += '\n';
    // Held over the whole loop, since a short write takes several calls and another thread's line
    // could land in between.
    std::lock_guard<std::mutex> lock(mu_);
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(fd_.get(), line.data() + off, line.size() - off);
        if (n <= 0) {
            // An interrupted write is repeated from the same offset; any other failure drops the
            // rest of the line.
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace svc
