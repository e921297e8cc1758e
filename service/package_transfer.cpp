// The floating-point progress callback, as the other downloads use.
#define CURL_DISABLE_DEPRECATION 1

#include "service/package_transfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "runtime/state.h"
#include "service/http.h"
#include "settings.h"
#include "util/raii.h"

namespace {

using CurlPtr = util::CPtr<CURL, curl_easy_cleanup>;
using SlistPtr = util::CPtr<curl_slist, curl_slist_free_all>;

// Shortest time between two progress messages, except for the one that reaches the known total.
constexpr int64_t kProgressIntervalMs = 2000;

// State of one request, which the libcurl callbacks reach through their user pointer. on_header
// fills answer up to the blank line, decide_now then settles take, and body sends the bytes where
// take says. The references belong to the caller, so changes to st and progress outlast the
// attempt.
struct Attempt {
    Attempt(int f, PartialState& s, const char* sp, bool l, PackageProgress& p, const FlushedHook& h)
        : fd(f), st(s), store_path(sp), last(l), progress(p), flushed(h) {}

    // Borrowed from the caller; nothing here closes it.
    int fd;
    PartialState& st;
    const char* store_path;
    bool last;
    PackageProgress& progress;
    const FlushedHook& flushed;

    uint64_t from = 0;  // bytes on disk the request continues; 0: none asked for
    Answer answer;
    // Tells a real refusal from the initial value of take, which is also refuse.
    bool decided = false;
    Take take = Take::refuse;
    util::Fd store;  // the store path, for Take::store

    std::unique_ptr<char[]> buf{new char[settings::kDownloadWriteBufferBytes]};
    // Bytes received but not yet counted in st.length.
    size_t buffered = 0;
    uint64_t since_flush = 0;
    bool write_failed = false;
    uint64_t last_dlnow = 0;

    // Writes the buffer at offset st.length and advances st.length by each piece written, so the
    // file position plays no part. With 1000 bytes in the file and 300 buffered, a first pwrite of
    // 200 moves st.length to 1200, and the other 100 bytes go there.
    bool write_out() {
        size_t off = 0;
        while (off < buffered) {
            ssize_t n = pwrite(fd, buf.get() + off, buffered - off, static_cast<off_t>(st.length));
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                write_failed = true;
                return false;
            }
            off += static_cast<size_t>(n);
            st.length += static_cast<uint64_t>(n);
            since_flush += static_cast<uint64_t>(n);
        }
        buffered = 0;
        return true;
    }

    // The order matters: the hook may see st only when the bytes it counts have been synced, or a
    // crash could leave a record of data the disk does not hold.
    bool flush() {
        if (!write_out() || fdatasync(fd) != 0) return false;
        since_flush = 0;
        flushed(st);
        return true;
    }

    // The answer's headers are all in: what becomes of its body.
    bool decide_now() {
        decided = true;
        take = decide(answer, from, st.total);
        // When no further attempt will follow, a refused answer is saved under store_path instead
        // of being dropped.
        if (take == Take::refuse && last) take = Take::store;
        if (take == Take::store) {
            store = open_download_destination(store_path);
            return static_cast<bool>(store);
        }
        if (take == Take::start_over) {
            // The old bytes go before the new validator and length are taken over, so that two
            // versions never mix in the file. An answer without a length leaves total at 0, and a
            // later attempt then cannot continue from it.
            if (ftruncate(fd, 0) != 0) return false;
            st.length = 0;
            st.validator = answer.validator();
            st.total = answer.has_length ? answer.length : 0;
        }
        return true;
    }

    size_t body(const char* data, size_t n) {
        if (take == Take::store) {
            size_t off = 0;
            while (off < n) {
                ssize_t w = write(store.get(), data + off, n - off);
                if (w <= 0) {
                    if (w < 0 && errno == EINTR) continue;
                    return 0;
                }
                off += static_cast<size_t>(w);
            }
            return n;
        }
        // Taking 0 bytes makes libcurl end the transfer, so a refused body is not downloaded to
        // its end.
        if (take == Take::refuse) return 0;
        for (size_t off = 0; off < n;) {
            // Takes what still fits. In a buffer of 10 bytes holding 4, a piece of 15 goes in as
            // 6, which fills the buffer and causes a write, and then as 9.
            size_t k = std::min(n - off, settings::kDownloadWriteBufferBytes - buffered);
            memcpy(buf.get() + buffered, data + off, k);
            buffered += k;
            off += k;
            if (buffered == settings::kDownloadWriteBufferBytes && !write_out()) return 0;
            if (since_flush >= settings::kPartialFlushBytes && !flush()) return 0;
        }
        return n;
    }

    void on_progress(double dlnow_d) {
        uint64_t dlnow = static_cast<uint64_t>(dlnow_d);
        // Only bytes that crossed the network count for the speed reports.
        if (dlnow > last_dlnow) g_report_bytes.fetch_add(dlnow - last_dlnow);
        last_dlnow = dlnow;
        if (!decided || (take != Take::append && take != Take::start_over)) return;
        // dlnow counts this request's bytes only. Continuing from 600 of 1000 with 200 received
        // gives 800, so 80 percent.
        const uint64_t done = (take == Take::append ? from : 0) + dlnow;
        int32_t percent = 0;
        if (st.total > 0) percent = static_cast<int32_t>(static_cast<double>(done) * 100.0 / st.total);
        // progress is kept across attempts, so one that starts over stays silent until it passes
        // the highest percent already sent.
        if (percent <= progress.last_percent) return;
        int64_t now = monotonic_ms();
        if (now - progress.last_time_ms < kProgressIntervalMs && (st.total == 0 || done < st.total)) return;
        progress.last_percent = percent;
        progress.last_time_ms = now;
        send_download_progress(progress.name.c_str(), percent, static_cast<double>(done));
    }
};

size_t on_header(char* line, size_t size, size_t n, void* p) {
    auto* a = static_cast<Attempt*>(p);
    size_t len = size * n;
    // A line of only "\r\n" or "\n" ends a block of headers. Returning 0 from here makes libcurl
    // end the transfer.
    if (len <= 2 && (line[0] == '\r' || line[0] == '\n')) {
        // An interim answer (100 Continue) is followed by the real one.
        if (a->answer.status >= 200 && !a->decided && !a->decide_now()) return 0;
        return len;
    }
    a->answer.take_line(line, len);
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
    auto* a = static_cast<Attempt*>(p);
    if (!a->decided) return 0;
    return a->body(data, size * n);
}

int on_progress(void* p, double /*dltotal*/, double dlnow, double, double) {
    static_cast<Attempt*>(p)->on_progress(dlnow);
    return 0;
}

}  // namespace

// Runs a single request, continuing the bytes in fd if st describes them well enough and otherwise
// starting from an empty file. The callbacks do the writing during curl_easy_perform; afterwards
// take and the library's result code determine how the attempt ended.
TransferResult transfer_package(const char* url, int fd, PartialState& st, const char* store_path, bool last,
                                PackageProgress& progress, const FlushedHook& flushed) {
    TransferResult result;
    CurlPtr curl(curl_easy_init());
    if (!curl) return result;
    Attempt a(fd, st, store_path, last, progress, flushed);
    // Bytes on disk are worth continuing only when the first answer said
    // how to name its version and how long it is.
    if (st.length > 0 && st.validator.kind != Validator::none && st.total > 0 && st.length < st.total) {
        // 600 of 1000 bytes are continued; a file already at 1000 of 1000 takes the other branch
        // and is fetched anew.
        a.from = st.length;
    } else {
        // Writes start at st.length, so the file must be emptied along with the state, or old
        // bytes could remain beyond a shorter new body.
        if (ftruncate(fd, 0) != 0) return result;
        st = PartialState();
        result.restarted = true;
    }
    SlistPtr headers;
    if (a.from > 0) {
        curl_slist* l = curl_slist_append(nullptr, range_header(a.from).c_str());
        if (l) headers.reset(l);
        // If-Range makes the server send the whole file when its version has changed, rather than
        // a piece that does not match the bytes on disk. Appending returns the same list head, so
        // headers already owns both lines, and keeps the first if this append fails.
        l = l ? curl_slist_append(l, if_range_header(st.validator).c_str()) : nullptr;
        if (!l) return result;
    }

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings::kDownloadUserAgent);
    curl_easy_setopt(h, CURLOPT_URL, url);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_PROGRESSFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_PROGRESSDATA, &a);
    set_download_transfer_options(h, url);
    CURLcode rc = curl_easy_perform(h);
    log_download_problem(h, url, rc);

    // A body-less answer decides at its end of headers too; one that never
    // got that far is a broken transfer.
    if (!a.decided) return result;
    result.appended = a.take == Take::append;
    if (a.take == Take::start_over) result.restarted = true;
    if (a.take == Take::store) {
        // release gives the descriptor up to close, so it is not closed twice, and an error
        // reported on closing counts as a broken transfer.
        bool ok = rc == CURLE_OK && close(a.store.release()) == 0;
        if (!ok) {
            a.store.reset();
            unlink(store_path);
        }
        result.end = ok ? TransferEnd::stored : TransferEnd::broken;
        return result;
    }
    if (a.take == Take::refuse) {
        result.end = TransferEnd::refused;
        return result;
    }
    // The tail that never filled the buffer must be written before st.length can be compared with
    // the total.
    bool out = a.write_out();
    // With a known total, 990 of 1000 bytes is broken even if libcurl reports success. Without
    // one, libcurl's success decides, and the length received becomes the total.
    if (out && rc == CURLE_OK && !a.write_failed && (st.total == 0 || st.length == st.total)) {
        if (st.total == 0) st.total = st.length;
        result.end = TransferEnd::whole;
        return result;
    }
    // What came is kept for the next attempt, flushed, so that the record
    // can say it is there.
    if (out && fdatasync(fd) == 0) flushed(st);
    result.end = TransferEnd::broken;
    return result;
}
