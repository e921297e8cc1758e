#include "service/trust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/raii.h"

namespace {

using X509Ptr = util::CPtr<X509, X509_free>;
using NamePtr = util::CPtr<X509_NAME, X509_NAME_free>;
using EncodeCtxPtr = util::CPtr<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>;

// A bundle this large is not a CA bundle; OpenSSL is left to make of it
// what it will.
constexpr size_t kMaxBundleBytes = 64u << 20;

// The process-wide state below is never destroyed: the speed reporter's
// thread may still be inside a transfer while the process exits.
std::atomic<long> g_bundle_reads{0};
std::atomic<long> g_decoded{0};

// What identifies one state of the bundle file: replacing it (a new inode)
// or writing into it (size, times) makes another.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

    bool operator==(const FileId& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s &&
               mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
    }
};

FileId file_id(const struct stat& st) {
    FileId id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime_s = st.st_mtim.tv_sec;
    id.mtime_ns = st.st_mtim.tv_nsec;
    id.ctime_s = st.st_ctim.tv_sec;
    id.ctime_ns = st.st_ctim.tv_nsec;
    return id;
}

// The certificates of one state of a bundle, by subject name. Immutable once
// built, shared by every connection's store that uses it.
//
// `lazy` is false when the file holds anything this index does not read
// exactly as OpenSSL would (another kind of PEM block, PEM headers, a body
// that does not decode, a certificate that is not well-formed DER, no
// certificate at all): the connection then loads the file through OpenSSL
// itself, whatever that makes of it.
struct Index {
    std::string path;
    FileId id;
    bool lazy = false;
    std::vector<unsigned char> der;  // every certificate's DER, one after the other
    struct Entry {
        size_t off, len;
        NamePtr subject;
    };
    std::vector<Entry> entries;
    uint64_t generation = 0;  // distinct for every index the process builds
};

struct SessionCache {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lock_sessions(CURL* /*h*/, curl_lock_data data, curl_lock_access /*access*/, void* p) {
    static_cast<SessionCache*>(p)->locks[data].lock();
}

void unlock_sessions(CURL* /*h*/, curl_lock_data data, void* p) { static_cast<SessionCache*>(p)->locks[data].unlock(); }

// Never freed: a handle on another thread may still name the cache of the
// bundle's previous state, and a process sees only a few states.
CURLSH* new_session_cache() {
    static std::mutex mu;
    static auto& all = *new std::vector<std::unique_ptr<SessionCache>>;
    std::lock_guard<std::mutex> lock(mu);
    auto c = std::make_unique<SessionCache>();
    c->share = curl_share_init();
    if (!c->share) return nullptr;
    curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, lock_sessions);
    curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, unlock_sessions);
    curl_share_setopt(c->share, CURLSHOPT_USERDATA, c.get());
    if (curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(c->share);
        return nullptr;
    }
    all.push_back(std::move(c));
    return all.back()->share;
}

// One DER element: where its content starts and ends, and where the next
// element begins. Only definite lengths: a certificate in DER has no other.
bool der_element(const unsigned char*& p, const unsigned char* end, unsigned char& tag,
                 const unsigned char*& next) {
    if (end - p < 2) return false;
    tag = p[0];
    size_t len = p[1];
    const unsigned char* q = p + 2;
    if (len & 0x80) {
        size_t n = len & 0x7f;
        if (n == 0 || n > 4 || static_cast<size_t>(end - q) < n) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | *q++;
    }
    if (static_cast<size_t>(end - q) < len) return false;
    next = q + len;
    p = q;
    return true;
}

// Whether n bytes are exactly one DER element whose constructed parts are
// filled exactly by their children, all the way down. Decoding the
// certificate would refuse any other; this catches it without decoding, so
// a broken certificate sends the whole bundle to OpenSSL (which refuses it
// as it always did) rather than failing only the chains that need it.
bool der_well_formed(const unsigned char* p, size_t n, int depth = 0) {
    if (depth > 32) return false;
    const unsigned char* end = p + n;
    while (p < end) {
        unsigned char tag;
        const unsigned char* next;
        if (!der_element(p, end, tag, next) || (tag & 0x1f) == 0x1f) return false;
        if ((tag & 0x20) && !der_well_formed(p, static_cast<size_t>(next - p), depth + 1)) return false;
        p = next;
        if (depth == 0 && p != end) return false;
    }
    return true;
}

// The subject name of a certificate, read from its DER without decoding the
// rest (the public key is what makes a full decode slow).
NamePtr der_subject(const unsigned char* p, size_t n) {
    const unsigned char* end = p + n;
    const unsigned char* next;
    unsigned char tag;
    if (!der_element(p, end, tag, next) || tag != 0x30) return nullptr;  // Certificate
    end = next;
    if (!der_element(p, end, tag, next) || tag != 0x30) return nullptr;  // TBSCertificate
    end = next;
    const unsigned char* el = p;
    if (!der_element(p, end, tag, next)) return nullptr;
    if (tag == 0xa0) {  // [0] version
        el = p = next;
        if (!der_element(p, end, tag, next)) return nullptr;
    }
    // serialNumber, signature, issuer, validity, then subject.
    const unsigned char expect[] = {0x02, 0x30, 0x30, 0x30};
    for (unsigned char t : expect) {
        if (tag != t) return nullptr;
        el = p = next;
        if (!der_element(p, end, tag, next)) return nullptr;
    }
    if (tag != 0x30) return nullptr;
    const unsigned char* s = el;
    return NamePtr(d2i_X509_NAME(nullptr, &s, next - el));
}

// Reads the PEM "CERTIFICATE" blocks of text into idx. False when the text
// holds anything else OpenSSL would read (or refuse) differently.
bool read_pem_certificates(const std::string& text, Index& idx) {
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    EncodeCtxPtr dec(EVP_ENCODE_CTX_new());
    if (!dec) return false;
    size_t pos = 0;
    bool in_block = false;
    size_t block_start = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        size_t len = eol - pos;
        if (len && text[pos + len - 1] == '\r') --len;
        const char* line = text.data() + pos;
        pos = eol + 1;
        if (!in_block) {
            if (len == sizeof kBegin - 1 && memcmp(line, kBegin, len) == 0) {
                in_block = true;
                block_start = idx.der.size();
                EVP_DecodeInit(dec.get());
            } else if (len >= 5 && memcmp(line, "-----", 5) == 0) {
                return false;  // another kind of block
            }
            continue;
        }
        if (len == sizeof kEnd - 1 && memcmp(line, kEnd, len) == 0) {
            unsigned char tail[64];
            int out = 0;
            if (EVP_DecodeFinal(dec.get(), tail, &out) != 1) return false;
            idx.der.insert(idx.der.end(), tail, tail + out);
            size_t n = idx.der.size() - block_start;
            if (!der_well_formed(idx.der.data() + block_start, n)) return false;
            NamePtr subject = der_subject(idx.der.data() + block_start, n);
            if (!subject) return false;
            idx.entries.push_back({block_start, n, std::move(subject)});
            in_block = false;
            continue;
        }
        // A header line ("Proc-Type: ...") or a stray marker: not a plain
        // certificate body.
        if (memchr(line, ':', len) || (len >= 5 && memcmp(line, "-----", 5) == 0)) return false;
        size_t at = idx.der.size();
        idx.der.resize(at + len + 64);
        int out = 0;
        if (EVP_DecodeUpdate(dec.get(), idx.der.data() + at, &out, reinterpret_cast<const unsigned char*>(line),
                             static_cast<int>(len)) < 0)
            return false;
        idx.der.resize(at + static_cast<size_t>(out));
    }
    return !in_block && !idx.entries.empty();
}

std::shared_ptr<Index> build_index(const std::string& path, const struct stat& st_hint) {
    auto idx = std::make_shared<Index>();
    idx->path = path;
    idx->id = file_id(st_hint);
    util::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kMaxBundleBytes)
        return idx;
    idx->id = file_id(st);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t r = read(fd.get(), &text[got], text.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    text.resize(got);
    g_bundle_reads.fetch_add(1);
    idx->lazy = read_pem_certificates(text, *idx);
    if (!idx->lazy) {
        idx->der.clear();
        idx->entries.clear();
    }
    return idx;
}

// The index of the bundle as it is now: the one built last while the file
// is unchanged, a new one otherwise.
std::shared_ptr<const Index> current_index(const std::string& path) {
    static std::mutex mu;
    static auto& last = *new std::shared_ptr<const Index>;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(mu);
    if (last && last->path == path && last->id == file_id(st)) return last;
    static uint64_t generations = 0;
    // What OpenSSL queues about a bundle it is not asked to load is not the
    // transfer's error: libcurl reads the queue to judge its handshake.
    ERR_set_mark();
    auto idx = build_index(path, st);
    ERR_pop_to_mark();
    idx->generation = ++generations;
    last = std::move(idx);
    return last;
}

// The lookup method: asked for a subject name, it adds every certificate of
// the bundle with that name to the connection's store, as loading the whole
// bundle would have put them there, and answers with the one the store keeps.
using IndexRef = std::shared_ptr<const Index>;

int lookup_by_subject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509) return 0;
    auto* ref = static_cast<IndexRef*>(X509_LOOKUP_get_method_data(lu));
    if (!ref || !*ref) return 0;
    X509_STORE* store = X509_LOOKUP_get_store(lu);
    const Index& idx = **ref;
    bool added = false;
    for (const Index::Entry& e : idx.entries) {
        if (X509_NAME_cmp(e.subject.get(), name) != 0) continue;
        const unsigned char* p = idx.der.data() + e.off;
        // A certificate that does not decode is one this chain cannot use;
        // its errors must not stand in the queue as the handshake's own.
        ERR_set_mark();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(e.len)));
        if (!cert) {
            ERR_pop_to_mark();
            continue;
        }
        ERR_clear_last_mark();
        g_decoded.fetch_add(1);
        if (X509_STORE_add_cert(store, cert.get()) == 1) added = true;
    }
    if (!added) return 0;
    // The answer is the store's own object of that name (the one a search
    // finds from now on). The store's search takes a reference of its own
    // on it and never drops the answer's, so the answer must hold none: as
    // OpenSSL's own store lookup does, the reference taken here is dropped.
    int found = 0;
    if (X509_STORE_lock(store) != 1) return 0;
    X509_OBJECT* cached = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* x = cached ? X509_OBJECT_get0_X509(cached) : nullptr;
    if (x && X509_OBJECT_set1_X509(ret, x) == 1) {
        X509_free(x);
        found = 1;
    }
    X509_STORE_unlock(store);
    return found;
}

void lookup_free(X509_LOOKUP* lu) {
    delete static_cast<IndexRef*>(X509_LOOKUP_get_method_data(lu));
    X509_LOOKUP_set_method_data(lu, nullptr);
}

X509_LOOKUP_METHOD* lookup_method() {
    static X509_LOOKUP_METHOD* m = [] {
        X509_LOOKUP_METHOD* lm = X509_LOOKUP_meth_new("corvane CA bundle index");
        if (lm) {
            X509_LOOKUP_meth_set_get_by_subject(lm, lookup_by_subject);
            X509_LOOKUP_meth_set_free(lm, lookup_free);
        }
        return lm;
    }();
    return m;
}

struct Paths {
    std::string bundle, dir;
    bool has_bundle = false, has_dir = false;
    bool usable = true;
    // TLS sessions of the connections verified with these paths under one
    // state of the bundle: a later connection to the same server resumes
    // one instead of a full handshake. A handle set up under other paths,
    // or after the bundle changed, resumes none of them.
    std::mutex mu;
    uint64_t generation = 0;
    CURLSH* sessions = nullptr;
};

Paths* make_paths(const char* bundle, const char* dir) {
    auto* p = new Paths;
    if (bundle) p->bundle = bundle, p->has_bundle = true;
    if (dir) p->dir = dir, p->has_dir = true;
    return p;
}

// Called by libcurl with each new connection's TLS context, whose store
// holds nothing yet (the handle names no bundle and no directory to
// libcurl); the lookups go in as libcurl would add them: the bundle first,
// then the directory.
CURLcode setup_ssl_ctx(CURL* /*h*/, void* sslctx, void* arg) {
    const auto* paths = static_cast<const Paths*>(arg);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    if (paths->has_bundle) {
        IndexRef idx = current_index(paths->bundle);
        if (idx && idx->lazy) {
            X509_LOOKUP* lu = X509_STORE_add_lookup(store, lookup_method());
            if (!lu) return CURLE_OUT_OF_MEMORY;
            lookup_free(lu);
            X509_LOOKUP_set_method_data(lu, new IndexRef(std::move(idx)));
        } else if (X509_STORE_load_file(store, paths->bundle.c_str()) != 1) {
            return CURLE_SSL_CACERT_BADFILE;
        }
    }
    if (paths->has_dir && X509_STORE_load_path(store, paths->dir.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

void use_paths(CURL* h, const Paths* paths, bool share_sessions) {
    // Without the callback (a libcurl built on another TLS library) the
    // handle keeps libcurl's own loading.
    if (!paths->usable || curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, setup_ssl_ctx) != CURLE_OK) return;
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<Paths*>(paths));
    if (!share_sessions || !paths->has_bundle) return;
    IndexRef idx = current_index(paths->bundle);
    if (!idx) return;
    auto* p = const_cast<Paths*>(paths);
    CURLSH* sessions;
    {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->generation != idx->generation) {
            p->generation = idx->generation;
            p->sessions = new_session_cache();
        }
        sessions = p->sessions;
    }
    if (sessions) curl_easy_setopt(h, CURLOPT_SHARE, sessions);
}

}  // namespace

void trust_use_ca_bundle(CURL* h, bool share_sessions) {
    // libcurl's defaults, asked of the first handle (they are built in).
    static const Paths* defaults = [h] {
        char* bundle = nullptr;
        char* dir = nullptr;
        bool known = curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK &&
                     curl_easy_getinfo(h, CURLINFO_CAPATH, &dir) == CURLE_OK;
        Paths* p = make_paths(bundle, dir);
        p->usable = known;
        return p;
    }();
    use_paths(h, defaults, share_sessions);
}

void trust_use_ca_bundle(CURL* h, const char* bundle, const char* dir) {
    // One set of paths per distinct pair, alive for the process: a handle may
    // outlive the call that set it up.
    static std::mutex mu;
    static auto& known = *new std::vector<std::unique_ptr<Paths>>;
    const Paths* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& k : known)
            if (k->has_bundle == (bundle != nullptr) && k->has_dir == (dir != nullptr) &&
                (!bundle || k->bundle == bundle) && (!dir || k->dir == dir))
                p = k.get();
        if (!p) {
            known.emplace_back(make_paths(bundle, dir));
            p = known.back().get();
        }
    }
    use_paths(h, p, true);
}

trust_counts_t trust_counts() { return {g_bundle_reads.load(), g_decoded.load()}; }
