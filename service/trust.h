// Trust for HTTPS transfers.
//
// libcurl reads the whole CA bundle for every TLS connection it sets up, and
// OpenSSL decodes each of its some 150 certificates, public key and all:
// 20 to 30 ms a connection, more than the rest of a check run together. A
// handle given to trust_use_ca_bundle verifies its peer against the same
// bundle and the same hashed directory that libcurl would use, with the same
// verification flags (libcurl still sets them on the connection's store), but
// the bundle is indexed by subject name once per process and a certificate is
// decoded only when a chain asks for an issuer of that name. The index is
// rebuilt as soon as the bundle is replaced or rewritten, so a bundle changed
// during a run counts from the next connection, as it does with libcurl.
//
// The handles set up with the same bundle and directory, while the bundle
// stays as it is, may also share their TLS sessions: a package download resumes
// the session of the download before it (the server proves it holds the
// session's secret) instead of a full handshake with the certificate chain
// checked again. A handle set up after the bundle changed resumes no
// session of before.
#pragma once

#include <curl/curl.h>

// libcurl's own default bundle and directory (either may be absent).
// share_sessions: whether the handle resumes and keeps TLS sessions with
// the other handles that do. Downloads do (they run one at a time, on the
// main thread); report requests, sent from two threads at once, do not.
void trust_use_ca_bundle(CURL* h, bool share_sessions);

// The given bundle and directory instead; either may be null. The handle
// shares sessions.
void trust_use_ca_bundle(CURL* h, const char* bundle, const char* dir);

// How often this process has read a bundle into an index (each time it was
// new or had changed), and how many certificates it has decoded for chains.
struct trust_counts_t {
    long bundle_reads;
    long certificates_decoded;
};
trust_counts_t trust_counts();
