// The floating-point progress callback is what this client is built on;
// libcurl marks its option deprecated.
#define CURL_DISABLE_DEPRECATION 1

#include "service/http.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/messages.h"
#include "runtime/state.h"
#include "settings.h"
#include "util/raii.h"

namespace {

using CurlPtr = util::CPtr<CURL, curl_easy_cleanup>;

constexpr int64_t kProgressIntervalMs = 2000;

void send_progress(const download_ctx_t& ctx, int32_t percent, double dlnow) {
    send_download_progress(ctx.package_name, percent, dlnow);
}

curl_socket_t open_cloexec_socket(void* /*ctx*/, curlsocktype /*purpose*/, struct curl_sockaddr* a) {
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

void send_download_progress(const char* package_name, int32_t percent, double in_progress) {
    std::string name = to_json_string(package_name);
    std::string reqid = to_json_string(g_reqid);
    std::string msg =
        format_message("{\"step\":\"download\",\"packageName\":\"%s\",\"percent\":%u,\"reqid\":\"%s\"}",
                       name.c_str(), static_cast<uint32_t>(percent), reqid.c_str());
    output_json(msg.data(), static_cast<long>(msg.size()));

    int32_t total = total_percent_download(in_progress);
    msg = format_message("{\"totalPercent\":%d,\"reqid\":\"%s\"}", total, reqid.c_str());
    output_json(msg.data(), static_cast<long>(msg.size()));
}

int64_t monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The destination may lie in world-writable /var/tmp, where another user
// can plant a link, a hard link or a file of their own under the name to
// come: the body must reach only a file of root's that nothing else names.
// An existing file is opened without truncation, checked as opened, and
// only then emptied; a missing one is created exclusively. Anything else
// is refused untouched.
util::Fd open_download_destination(const char* path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (lstat(path, &st) == 0) {
            // A pipe or a device node is not even opened.
            if (!S_ISREG(st.st_mode)) return util::Fd();
            util::Fd fd(open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!fd) {
                if (errno == ENOENT) continue;
                return util::Fd();
            }
            if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1)
                return util::Fd();
            int fl = fcntl(fd.get(), F_GETFL);
            if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return util::Fd();
            if (ftruncate(fd.get(), 0) != 0) return util::Fd();
            return fd;
        }
        if (errno != ENOENT) return util::Fd();
        util::Fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
        if (fd || errno != EEXIST) return fd;
    }
    return util::Fd();
}

// One warning line for a download that did not bring a file: the library's
// own reason, or the answer's status outside 200-299 (an error page, or a
// redirect, which is not followed, is stored as the body all the same).
// The query is left out: it carries the download's signature.
void log_download_problem(CURL* h, const char* url, CURLcode rc) {
    std::string where(url, strcspn(url, "?"));
    if (rc != CURLE_OK) {
        syslog(LOG_WARNING, "download of '%s' failed: %s.\n", where.c_str(), curl_easy_strerror(rc));
        return;
    }
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) return;
    if (status < 200 || status > 299)
        syslog(LOG_WARNING, "download of '%s': the service answered with HTTP status %ld.\n", where.c_str(),
               status);
}

void curl_cloexec_sockets(CURL* h) { curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket); }

void curl_system_trust_as(CURL* h, const char* url, bool libcurl_names_dir) {
    // The directory stays libcurl's default: a handle with a CA path also
    // keeps out of libcurl's CA store cache, which would let a reused
    // handle trust a root removed since its first connection.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    if (libcurl_names_dir) return;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    if (strncasecmp(url, "https:", 6) == 0)
        syslog(LOG_ERR, "HTTPS refused: libcurl names no CA directory to verify peers against.\n");
}

void curl_system_trust(CURL* h, const char* url) {
    char* dir = nullptr;
    bool named = curl_easy_getinfo(h, CURLINFO_CAPATH, &dir) == CURLE_OK && dir && dir[0] != '\0';
    curl_system_trust_as(h, url, named);
}

http_timeouts_t& http_timeouts() {
    static http_timeouts_t t{settings::kDownloadConnectTimeoutSeconds, settings::kDownloadLowSpeedBytes,
                             settings::kDownloadLowSpeedSeconds, settings::kReportTimeoutSeconds};
    return t;
}

int http_global_init() {
    // Must come before anything else initialises OpenSSL: the first
    // initialisation decides whether the exit-time clean-up is registered.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return -1;
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : -1;
}

void set_download_transfer_options(CURL* h, const char* url) {
    const http_timeouts_t& t = http_timeouts();
    // Bounded waits: a server that stops answering must not hold the run for
    // ever. No signals: the speed reporter runs requests on another thread
    // at the same time.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_cloexec_sockets(h);
    curl_system_trust(h, url);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, t.download_connect);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, t.download_low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, t.download_low_speed_time);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, settings::kDownloadReceiveBufferBytes);
}

size_t curl_writedata(void* buf, size_t size, size_t n, void* ctx) {
    auto* c = static_cast<download_ctx_t*>(ctx);
    if (c->max_bytes) {
        // libcurl always passes a size of 1: n is the byte count.
        const uint64_t bytes = static_cast<uint64_t>(size) * n;
        if (bytes > c->max_bytes - c->received) {
            c->too_large = true;
            return 0;
        }
        c->received += bytes;
    }
    return fwrite(buf, size, n, c->fp);
}

int curl_progress(void* p, double dltotal, double dlnow, double /*ultotal*/, double /*ulnow*/) {
    auto* ctx = static_cast<download_ctx_t*>(p);
    if (ctx->package_name[0] == '\0') return 0;

    uint64_t now_bytes = static_cast<uint64_t>(dlnow);
    g_report_bytes.fetch_add(now_bytes - ctx->last_dlnow);
    ctx->last_dlnow = now_bytes;

    int32_t percent = 0;
    if (dltotal > 0) {
        percent = static_cast<int32_t>(dlnow * 100.0 / dltotal);
        if (percent == ctx->last_percent) return 0;
    } else if (ctx->last_percent == 0) {
        return 0;
    }

    int64_t now = monotonic_ms();
    if (now - ctx->last_time_ms < kProgressIntervalMs && dlnow < dltotal) return 0;
    ctx->last_percent = percent;
    ctx->last_time_ms = now;
    send_progress(*ctx, percent, dlnow);
    return 0;
}

int curl_download(const char* url, const char* path, const char* packageName, uint64_t max_bytes) {
    CurlPtr curl(curl_easy_init());
    if (!curl) return -1;
    util::Fd fd = open_download_destination(path);
    // A destination that is refused stays as it was.
    if (!fd) return -1;
    bool done = false;
    bool too_large = false;
    {
        // Declared before the stream, so it outlives the stream's last flush.
        std::unique_ptr<char[]> wbuf(new char[settings::kDownloadWriteBufferBytes]);
        util::FilePtr fp(fdopen(fd.get(), "wb"));
        if (fp) {
            setvbuf(fp.get(), wbuf.get(), _IOFBF, settings::kDownloadWriteBufferBytes);
            fd.release();
            download_ctx_t ctx;
            ctx.curl = curl.get();
            snprintf(ctx.package_name, sizeof ctx.package_name, "%s", packageName);
            ctx.fp = fp.get();
            ctx.last_time_ms = 0;
            ctx.last_percent = -1;
            ctx.last_dlnow = 0;
            ctx.max_bytes = max_bytes;
            ctx.received = 0;
            ctx.too_large = false;

            CURL* h = curl.get();
            curl_easy_setopt(h, CURLOPT_USERAGENT, settings::kDownloadUserAgent);
            curl_easy_setopt(h, CURLOPT_URL, url);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_writedata);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_PROGRESSFUNCTION, curl_progress);
            curl_easy_setopt(h, CURLOPT_PROGRESSDATA, &ctx);
            set_download_transfer_options(h, url);
            // An announced length above the bound ends the transfer before
            // the body; this libcurl does not stop a body of unknown length
            // with it, which the write callback does.
            if (max_bytes)
                curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));

            CURLcode rc = curl_easy_perform(h);
            too_large = ctx.too_large || rc == CURLE_FILESIZE_EXCEEDED;
            // A body past the bound gets the caller's line instead of
            // libcurl's text (a write error, which would mislead).
            if (!too_large) log_download_problem(h, url, rc);
            // A file that cannot be completed on close (full disk) is as
            // much a failed download as a failed transfer.
            int closed = fclose(fp.release());
            done = rc == CURLE_OK && closed == 0;
        }
    }
    if (done) return 0;
    // unlink takes only the name away, never what a link put there since
    // would lead to.
    fd.reset();
    unlink(path);
    // A body past the bound is the caller's to name: it knows what it
    // fetched.
    return too_large ? kDownloadTooLarge : -1;
}
