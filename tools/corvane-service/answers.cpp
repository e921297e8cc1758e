// The reference service's answers: the signed update-config for any path
// whose query begins with "rid=", pool files only through valid signed URLs,
// and the signed error and speed reports. Every request gets one JSON line
// in the request log; fault rules per path make answers fail in chosen ways.
#include "answers.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "fault_table.h"
#include "phase.h"
#include "request_log.h"
#include "service_settings.h"
#include "util/ez_openssl.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using util::TextPtr;

using svc::Conn;
using svc::conn_of;
using svc::connection_fd;
using svc::Fault;
using svc::Faults;
using svc::FaultTable;
using svc::LogEntry;
using svc::peer_gone;
using svc::RequestLog;
using svc::reset_connection;
using svc::Settings;
using svc::wait_while_connected;
using MutDocPtr = util::CPtr<yyjson_mut_doc, yyjson_mut_doc_free>;

std::atomic<bool> g_stopping{false};

constexpr size_t kChunk = 64 * 1024;
constexpr const char* kOctets = "application/octet-stream";

long long now_seconds() { return static_cast<long long>(time(nullptr)); }

using util::read_file;

bool is_decimal(const std::string& s) {
    return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string lower_hex(const unsigned char* d, int n) {
    std::string s(static_cast<size_t>(n) * 2, '0');
    util::bin2str(d, n, s.data(), true);
    return s;
}

bool equal_ct(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// First value of key in a raw query, percent-decoded; false when absent.
bool query_param(const std::string& query, const std::string& key, std::string& value) {
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = part.find('=');
        if (part.substr(0, eq) == key) {
            value = eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1));
            return true;
        }
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return false;
}

// The check word of a machine id: 32 id characters, then 8 lower-case hex
// digits of the XOR-folded id bytes mixed with the device-id mask.
bool device_id_valid(const std::string& mi, std::uint32_t mask) {
    if (mi.size() != 40) return false;
    unsigned char b[16];
    util::str2bin(mi.c_str(), 32, b);
    std::uint32_t w = 0;
    for (int j = 0; j < 4; ++j)
        w = w << 8 | static_cast<std::uint32_t>(b[j] ^ b[j + 4] ^ b[j + 8] ^ b[j + 12]);
    char check[9];
    snprintf(check, sizeof check, "%08x", w ^ mask);
    return mi.compare(32, 8, check) == 0;
}

// Checks that rel names a file in the repository: no empty, "." or ".."
// components and no escapes.
bool safe_rel(const std::string& rel) {
    if (rel.empty() || rel.find('%') != std::string::npos) return false;
    size_t pos = 0;
    while (true) {
        size_t sl = rel.find('/', pos);
        std::string part = rel.substr(pos, sl == std::string::npos ? std::string::npos : sl - pos);
        if (part.empty() || part == "." || part == "..") return false;
        if (sl == std::string::npos) return true;
        pos = sl + 1;
    }
}

// An open file to answer with, read from disk as it is sent.
struct Body {
    std::shared_ptr<util::Fd> fd;
    unsigned long long size = 0;
    struct timespec mtime = {};
};

// Opens a regular file; false when it is none.
bool open_body(const std::string& path, Body& out) {
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.fd = std::make_shared<util::Fd>(std::move(fd));
    out.size = static_cast<unsigned long long>(st.st_size);
    out.mtime = st.st_mtim;
    return true;
}

// A file's validators: a strong entity tag made of its size and
// modification time (a republished file gets a new one), and its
// modification time as an HTTP date.
std::string entity_tag(const Body& b) {
    char t[80];
    snprintf(t, sizeof t, "\"%llx-%llx.%lx\"", b.size, static_cast<unsigned long long>(b.mtime.tv_sec),
             static_cast<long>(b.mtime.tv_nsec));
    return t;
}

std::string http_date(time_t when) {
    struct tm tm;
    char t[64];
    gmtime_r(&when, &tm);
    strftime(t, sizeof t, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return t;
}

// A regular file inside the repository, symbolic links resolved.
bool repo_file(const Settings& s, const std::string& rel, Body& out) {
    if (!safe_rel(rel)) return false;
    char real_root[PATH_MAX], real_file[PATH_MAX];
    std::string path = s.repository + "/" + rel;
    if (!realpath(s.repository.c_str(), real_root) || !realpath(path.c_str(), real_file)) return false;
    std::string root = real_root, file = real_file;
    if (file.compare(0, root.size() + 1, root + "/") != 0) return false;
    return open_body(file, out);
}

// The one byte range of a Range header ("bytes=A-B", "bytes=A-",
// "bytes=-N") within a file of size bytes. Several ranges, other units and
// malformed headers are ignored, so the whole file is sent, as HTTP allows.
enum class RangeAsk { whole, part, unsatisfiable };

RangeAsk byte_range(const std::string& header, unsigned long long size, unsigned long long& first,
                    unsigned long long& len) {
    const std::string unit = "bytes=";
    if (header.compare(0, unit.size(), unit) != 0) return RangeAsk::whole;
    std::string bounds = header.substr(unit.size());
    while (!bounds.empty() && (bounds.back() == ' ' || bounds.back() == '\t')) bounds.pop_back();
    while (!bounds.empty() && (bounds.front() == ' ' || bounds.front() == '\t')) bounds.erase(0, 1);
    size_t dash = bounds.find('-');
    if (dash == std::string::npos || bounds.find('-', dash + 1) != std::string::npos) return RangeAsk::whole;
    std::string a = bounds.substr(0, dash), b = bounds.substr(dash + 1);
    if ((!a.empty() && !is_decimal(a)) || (!b.empty() && !is_decimal(b)) || (a.empty() && b.empty()))
        return RangeAsk::whole;
    if (a.empty()) {  // the last N bytes
        unsigned long long n = std::stoull(b);
        if (n == 0 || size == 0) return RangeAsk::unsatisfiable;
        len = std::min(n, size);
        first = size - len;
        return RangeAsk::part;
    }
    unsigned long long from = std::stoull(a);
    unsigned long long last = b.empty() ? size - 1 : std::stoull(b);
    if (!b.empty() && last < from) return RangeAsk::whole;
    if (from >= size) return RangeAsk::unsatisfiable;
    first = from;
    len = std::min(last, size - 1) - from + 1;
    return RangeAsk::part;
}

// Request bodies are kept in memory up to this bound (reports are a few
// hundred bytes); a longer one is read to its end, dropped and refused.
constexpr size_t kMaxBody = 4096;

class Service {
public:
    explicit Service(const Settings& s)
        : s_(s), faults_(s), phase_(s.phase_file, s.repository, s.update_config) {}
    bool open_log() { return log_.open(s_.log); }

    // reader is null for methods whose body httplib does not read.
    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        // httplib would apply the Range itself to whatever is answered, past
        // the end of the body included; this service answers ranges itself,
        // after the request's checks.
        const_cast<httplib::Request&>(req).ranges.clear();
        LogEntry e = entry_of(req);
        bool body_whole = read_body(req, reader, e);
        if (!body_whole) res.set_header("Connection", "close");

        Body content;
        std::string last = e.path.substr(e.path.rfind('/') + 1);
        bool report = (last == "error" || last == "report") && e.query.compare(0, 3, "mi=") == 0;
        if (report || e.query.compare(0, 4, "rid=") == 0) note_device(e);
        if (e.body_length > kMaxBody) {
            e.status = 413;
            e.verdict = "too-large";
        } else if (!body_whole) {
            e.status = 400;
            e.verdict = "bad-request";
        } else if (e.query.compare(0, 4, "rid=") == 0) {
            std::string phased = phase_.document_for(e.query);
            e.verdict =
                open_body(phased.empty() ? s_.update_config : phased, content) ? "config" : "no-config";
            e.status = e.verdict == "config" ? 200 : 503;
        } else if (report) {
            check_report(e, last == "error" ? "POST" : "GET");
        } else {
            check_pool(e, content);
        }

        Fault f;
        bool faulty = e.status == 200 && faults_.take(e.path, f);
        if (faulty) e.fault = f.name();
        if (faulty && f.status) e.status = f.status;
        if (faulty && !f.content.empty() && !repo_file(s_, f.content, content)) {
            e.status = 500;
            e.verdict = "no-fault-content";
        }
        unsigned long long first = 0, len = content.size;
        const std::string etag = entity_tag(content), modified = http_date(content.mtime.tv_sec);
        if (e.status == 200 && content.fd && f.validators != "none") {
            res.set_header("ETag", f.validators == "weak" ? "W/" + etag : etag);
            res.set_header("Last-Modified", modified);
        }
        // An If-Range that names another version of the file (or a weak
        // tag, which never matches) asks for the whole file.
        bool ranged = req.has_header("Range") && f.range != "ignore";
        if (ranged && req.has_header("If-Range")) {
            std::string v = req.get_header_value("If-Range");
            ranged = f.validators != "none" && (v == etag || v == modified);
        }
        if (e.status == 200 && ranged) {
            RangeAsk r = byte_range(req.get_header_value("Range"), content.size, first, len);
            if (r == RangeAsk::part) {
                e.status = 206;
                unsigned long long total = content.size;
                if (f.range == "wrong-start" && len > 1) {
                    // Bytes of another place than asked for, labelled as such.
                    first = first > 0 ? first / 2 : 1;
                    len = content.size - first;
                }
                if (f.range == "wrong-total") total = content.size + 1;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(first + len - 1) + "/" +
                                                    std::to_string(total));
            } else if (r == RangeAsk::unsatisfiable) {
                e.status = 416;
                e.verdict = "bad-range";
                res.set_header("Content-Range", "bytes */" + std::to_string(content.size));
            }
        }
        log_.write(e);
        // A site in front of the service, passing reports on to it, logs
        // the verdict from here.
        res.set_header("X-Corvane-Verdict", e.verdict);

        if (faulty && f.delay > 0) wait_while_connected(-1, f.delay, g_stopping);
        res.status = e.status;
        if (e.status != 200 && e.status != 206) {
            if (faulty && !f.location.empty()) res.set_header("Location", f.location);
            res.set_content(e.verdict + "\n", "text/plain");
            return;
        }
        stream(req, res, content, first, len, faulty ? f : Fault{});
    }

    // Answers what httplib refuses before any handler runs (a request line
    // or header it cannot read, a Range it cannot parse), so that it is
    // logged too. False for answers of handle(), which always have a body.
    bool handle_refused(const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return false;
        // A Range that does not parse is ignored, as HTTP asks; only GET
        // takes ranges, and only GET and HEAD come here without a body.
        if (res.status == 416 && (req.method == "GET" || req.method == "HEAD")) {
            handle(req, res, nullptr);
            return true;
        }
        const_cast<httplib::Request&>(req).ranges.clear();
        LogEntry e = entry_of(req);
        e.status = res.status == 416 ? 400 : res.status;
        e.verdict = "bad-request";
        log_.write(e);
        res.status = e.status;
        res.set_header("Connection", "close");
        res.set_content(e.verdict + "\n", "text/plain");
        return true;
    }

private:
    static LogEntry entry_of(const httplib::Request& req) {
        LogEntry e;
        e.method = req.method;
        e.host = req.get_header_value("Host");
        e.port = req.local_port;
        e.tls = req.ssl != nullptr;
        size_t q = req.target.find('?');
        e.path = req.target.substr(0, q);
        e.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        e.has_ts = req.has_header("X-Vark-Ts");
        e.ts = req.get_header_value("X-Vark-Ts");
        e.has_sign = req.has_header("X-Vark-Sign");
        e.sign = req.get_header_value("X-Vark-Sign");
        e.has_range = req.has_header("Range");
        e.range = req.get_header_value("Range");
        e.has_if_range = req.has_header("If-Range");
        e.if_range = req.get_header_value("If-Range");
        return e;
    }

    // Keeps at most kMaxBody bytes of the body in e.body and its length in
    // e.body_length. The rest is read and dropped, so the connection stays
    // in step for its next request and the client gets its answer; false
    // when the body could not be read to its end.
    static bool read_body(const httplib::Request& req, const httplib::ContentReader* reader, LogEntry& e) {
        bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
        std::string cl = req.get_header_value("Content-Length");
        if (!chunked && cl.empty()) return true;  // no body at all: nothing to wait for
        if (!chunked && !is_decimal(cl)) return false;
        unsigned long long announced = chunked ? 0 : std::stoull(cl);
        if (!reader) {
            // A body on a GET or HEAD: httplib leaves it unread.
            e.body_length = announced;
            return announced == 0 && !chunked;
        }
        if (!chunked && announced == 0) return true;
        unsigned long long got = 0;
        bool ok = (*reader)([&](const char* data, size_t n) {
            if (e.body.size() < kMaxBody) e.body.append(data, std::min(n, kMaxBody - e.body.size()));
            got += n;
            return true;
        });
        e.body_length = chunked ? got : announced;
        return ok;
    }

    void note_device(LogEntry& e) {
        std::string mi;
        if (query_param(e.query, "mi", mi)) {
            e.has_mi = true;
            e.mi_valid = device_id_valid(mi, s_.device_id_mask);
        }
    }

    void check_report(LogEntry& e, const char* method) {
        e.status = 403;
        std::string mi;
        query_param(e.query, "mi", mi);
        if (e.method != method) {
            e.status = 405;
            e.verdict = "wrong-method";
        } else if (e.method == "POST" && e.body_length == 0) {
            e.status = 400;
            e.verdict = "no-body";
        } else if (!e.has_ts || !e.has_sign) {
            e.verdict = "unsigned";
        } else if (!is_decimal(e.ts)) {
            e.verdict = "bad-ts";
        } else {
            std::string text = mi + "|" + e.ts + "|" + s_.report_salt;
            unsigned char md[32];
            sha256(text.data(), text.size(), md);
            long long ts = std::stoll(e.ts);
            if (!equal_ct(e.sign, lower_hex(md, 32))) {
                e.verdict = "bad-sign";
            } else if (llabs(now_seconds() - ts) > s_.report_window) {
                e.verdict = "stale";
            } else {
                e.status = 200;
                e.verdict = "ok";
            }
        }
    }

    void check_pool(LogEntry& e, Body& content) {
        e.status = 403;
        std::string sign, t;
        if (e.method != "GET" && e.method != "HEAD") {
            e.status = 405;
            e.verdict = "wrong-method";
        } else if (e.path.compare(0, s_.pool_prefix.size(), s_.pool_prefix) != 0) {
            e.status = 404;
            e.verdict = "not-found";
        } else if (!query_param(e.query, "sign", sign) || !query_param(e.query, "t", t)) {
            e.verdict = "unsigned";
        } else if (!is_decimal(t)) {
            e.verdict = "bad-t";
        } else {
            std::string text = s_.cdn_key + e.path + t;
            unsigned char md[16];
            md5(text.data(), text.size(), md);
            if (!equal_ct(sign, lower_hex(md, 16))) {
                e.verdict = "bad-sign";
            } else if (llabs(now_seconds() - std::stoll(t)) > s_.url_window) {
                e.verdict = "stale";
            } else if (!repo_file(s_, e.path.substr(s_.pool_prefix.size()), content)) {
                e.status = 404;
                e.verdict = "not-found";
            } else {
                e.status = 200;
                e.verdict = "ok";
            }
        }
    }

    // Sends len bytes of content from first on, read from the file as the
    // connection takes them.
    static void stream(const httplib::Request& req, httplib::Response& res, const Body& content,
                       unsigned long long first, unsigned long long len, const Fault& f) {
        // httplib takes a provider of length 0 for one of unknown length and
        // calls it until it says done.
        if (len == 0 && f.stall < 0 && f.reset < 0) {
            res.set_content("", kOctets);
            return;
        }
        Conn conn = conn_of(req);
        std::shared_ptr<util::Fd> fd = content.fd;
        res.set_content_provider(
            static_cast<size_t>(len), kOctets,
            [fd, first, f, conn](size_t offset, size_t length, httplib::DataSink& sink) {
                size_t n = std::min(length, kChunk);
                long long limit = f.cut >= 0 ? f.cut : f.reset >= 0 ? f.reset : f.stall >= 0 ? f.stall : -1;
                if (limit >= 0) {
                    if (offset >= static_cast<size_t>(limit)) {
                        int cfd = connection_fd(conn);
                        if (f.reset >= 0) reset_connection(cfd);
                        if (f.stall >= 0) wait_while_connected(cfd, f.stall_seconds, g_stopping);
                        return false;
                    }
                    n = std::min(n, static_cast<size_t>(limit) - offset);
                }
                // A drip sends one second's bytes per call, in chunks, and
                // waits a second before the next.
                size_t budget = n;
                if (f.drip > 0) {
                    if (offset > 0) wait_while_connected(connection_fd(conn), 1.0, g_stopping);
                    if (g_stopping) return false;
                    budget = std::min(length, static_cast<size_t>(f.drip));
                }
                if (budget == 0 || !fd) return false;
                char buf[kChunk];
                for (size_t sent = 0; sent < budget;) {
                    size_t want = std::min(kChunk, budget - sent);
                    ssize_t got = pread(fd->get(), buf, want, static_cast<off_t>(first + offset + sent));
                    // A file that shrank under the answer ends it early; the
                    // client sees fewer bytes than announced.
                    if (got <= 0) return false;
                    if (!sink.write(buf, static_cast<size_t>(got))) return false;
                    sent += static_cast<size_t>(got);
                }
                return true;
            });
    }

    const Settings& s_;
    FaultTable faults_;
    svc::PhaseTable phase_;
    RequestLog log_;
};

}  // namespace

namespace svc {

class RequestHandler::Impl : public Service {
public:
    using Service::Service;
};

RequestHandler::RequestHandler(const Settings& s) : impl_(std::make_unique<Impl>(s)) {}
RequestHandler::~RequestHandler() = default;
bool RequestHandler::open_log() { return impl_->open_log(); }
void RequestHandler::handle(const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader* reader) {
    impl_->handle(req, res, reader);
}
bool RequestHandler::handle_refused(const httplib::Request& req, httplib::Response& res) {
    return impl_->handle_refused(req, res);
}

void stop_answers() { g_stopping = true; }

}  // namespace svc
