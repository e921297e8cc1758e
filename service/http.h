// Downloads over HTTP(S) into a file, with download-progress messages and
// the byte count the speed reporter drains.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "util/raii.h"

// Per-download state, handed to both transfer callbacks.
struct download_ctx_t {
    CURL* curl;              // this transfer's handle (not used by the callbacks)
    char package_name[256];  // at most 255 characters; empty: silent and uncounted
    FILE* fp;                // destination, opened and checked by curl_download
    int64_t last_time_ms;    // monotonic time of the last progress message
    int32_t last_percent;    // percent of the last progress message, -1 before the first
    uint64_t last_dlnow;     // bytes received as of the previous progress call
    uint64_t max_bytes;      // largest body the write callback lets through; 0: no bound
    uint64_t received;       // body bytes written so far (counted only under a bound)
    bool too_large;          // the body went past max_bytes and the transfer was ended
};

// Time-outs of downloads and report requests, in seconds (bytes a second
// for the low-speed limit). They start at the values of settings.h; test
// drivers shorten them to exercise stalls quickly.
struct http_timeouts_t {
    long download_connect;
    long download_low_speed_bytes;
    long download_low_speed_time;
    long report_total;
};
http_timeouts_t& http_timeouts();

// Process-wide set-up of libcurl and OpenSSL, on the main thread before any
// other thread exists. OpenSSL is told not to tear itself down at exit, so
// a detached thread still inside a request when the process ends finds
// its state intact. 0 on success.
int http_global_init();

// Opens the handle's sockets close-on-exec, so that no child the program
// starts (dpkg, its own re-run) holds a connection of the downloads or the
// reports.
void curl_cloexec_sockets(CURL* h);

// Trust of the handle's HTTPS peers: the hashed CA directory that libcurl
// was built with (Debian's: /etc/ssl/certs, which update-ca-certificates
// keeps), and no bundle file. OpenSSL then reads from the directory only
// the certificates a chain names, by subject hash, instead of decoding the
// whole bundle for every connection; a CA appended to the bundle by hand is
// not trusted. A libcurl that names no directory leaves no trust source:
// the handle then refuses HTTPS (an error is logged, no request is sent)
// and plain HTTP works as before. url only decides whether to log.
void curl_system_trust(CURL* h, const char* url);
// The same for a libcurl that does (true) or does not (false) name a
// directory: how tests reach the second case.
void curl_system_trust_as(CURL* h, const char* url, bool libcurl_names_dir);

// What every download handle sets beyond its URL and callbacks: sockets
// close-on-exec, trust from the system's CA directory (curl_system_trust;
// url is the handle's), the connect and low-speed time-outs, no signals,
// the receive buffer.
void set_download_transfer_options(CURL* h, const char* url);

// One warning line when a transfer failed (libcurl's reason) or was answered
// with a status outside 200-299; the URL is logged without its query, which
// carries the download's signature.
void log_download_problem(CURL* h, const char* url, CURLcode rc);

// Opens path to be written from its start: an existing file only when it
// is a regular file of root's with one link (emptied once checked), a
// missing one created exclusively; no descriptor otherwise.
util::Fd open_download_destination(const char* path);

// The "download" message with percent and the "totalPercent" message for
// in_progress bytes beyond g_completed_size.
void send_download_progress(const char* package_name, int32_t percent, double in_progress);

// Monotonic milliseconds.
int64_t monotonic_ms();

// Write callback: one fwrite of n items of size bytes; its result. Under a
// bound, a piece that would take the body past it is not written and ends
// the transfer.
size_t curl_writedata(void* buf, size_t size, size_t n, void* ctx);

// Progress callback: counts bytes for the speed reporter and sends the
// "download" and "totalPercent" messages when a package name is set. Always
// 0, so progress handling never stops a transfer.
int curl_progress(void* ctx, double dltotal, double dlnow, double ultotal, double ulnow);

// Downloads url to path, replacing the file there. 0 when the transfer
// completed (whatever the HTTP status; redirects are not followed), -1
// otherwise, and then no file is left at path. An existing path is only
// written when it is a regular file of root's with one link; anything else
// (a link, a hard link, another user's file, a directory, a pipe) fails the
// download and stays as it was. packageName must not be null; "" gives a
// silent download. max_bytes above 0 bounds the body: a Content-Length
// above it is refused before the first byte, and a body of unknown length
// is cut off where it passes it; the result is then kDownloadTooLarge (and
// no file is left).
inline constexpr int kDownloadTooLarge = -2;
int curl_download(const char* url, const char* path, const char* packageName, uint64_t max_bytes = 0);
