// corvane-publish: builds the signed update-config of a repository.
//
//   corvane-publish --manifest FILE --base-url URL --key PEM --cdn-key-file FILE
//                   --out FILE [--repo DIR] [--dlkey-xor N]
//                   [--valid-for DURATION | --no-expiry] [--serial N] [--force] [--above DOC]
//   corvane-publish --raw FILE --key PEM --out FILE
//   corvane-publish --share PERCENT --phase-file FILE [--repo DIR] [--key PEM]
//                   [--phased-config REL] [--split-clients FILE [--reload-nginx NGINX.conf]]
//   corvane-publish --verify KEYS.pem FILE
//
// The manifest form is described in tools/README.md. The output is the
// compact JSON document followed by the 256-byte RSA PKCS#1 v1.5 SHA-256
// signature of exactly those bytes.
#include <getopt.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "phase.h"
#include "settings.h"
#include "tools/corvane-publish/document.h"
#include "tools/corvane-publish/publisher.h"
#include "tools/corvane-publish/signing_key.h"
#include "tools/corvane-publish/verify_config.h"
#include "util/ez_openssl.h"
#include "util/openssl_ptr.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using util::MdCtxPtr;
using util::PkeyPtr;

using DocPtr = util::CPtr<yyjson_doc, yyjson_doc_free>;
using MutDocPtr = util::CPtr<yyjson_mut_doc, yyjson_mut_doc_free>;
using util::TextPtr;

// The length of a signature by a 2048-bit key. Signing demands exactly this length, and reading a
// published file cuts this many bytes off its end.
constexpr size_t kSignatureSize = 256;
// The program decodes a dlkey of at most 255 Base64 characters; 189 bytes
// are the most that stay within that.
constexpr size_t kMaxCdnKey = 189;

using publish::build_document;
using publish::kDefaultValidFor;
using publish::Options;
using publish::Publisher;
using util::read_file;

// Signs the bytes of text with the key from --key and leaves the raw signature in sig. The caller
// must write exactly the same bytes, as any later change to text makes the signature invalid.
bool sign_document(Publisher& p, const std::string& text, std::string& sig) {
    std::string err;
    PkeyPtr key = publish::load_signing_key(p.opt.key, p.opt.key_pass, err);
    if (!key) return p.fail(err);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0)
        return p.fail("cannot set up the signature");
    // Goes in as the room in the buffer and comes out as the length written. A 1024-bit key would
    // give 128 bytes, which the comparison below refuses.
    size_t len = kSignatureSize;
    sig.assign(kSignatureSize, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
        len != kSignatureSize)
        return p.fail("signing failed");
    return true;
}

// Written beside the target and renamed into place, so a service serving
// the file never sends a half-written one.
bool write_output(Publisher& p, const std::string& data) {
    // The process id keeps two runs from sharing a temporary file. It lies in the target's
    // directory, so the rename stays within one file system and replaces the target in one step.
    std::string tmp = p.opt.out + ".tmp" + std::to_string(getpid());
    {
        // The inner block closes the file before the rename below.
        util::FilePtr f(fopen(tmp.c_str(), "wb"));
        if (!f) return p.fail(tmp + ": " + strerror(errno));
        // fwrite may only have filled the buffer; fflush brings out errors such as a full disk
        // while the old target is still in place.
        if (fwrite(data.data(), 1, data.size(), f.get()) != data.size() || fflush(f.get()) != 0) {
            // Saved first, because closing and unlinking may change errno.
            std::string why = strerror(errno);
            f.reset();
            unlink(tmp.c_str());
            return p.fail(tmp + ": " + why);
        }
    }
    if (rename(tmp.c_str(), p.opt.out.c_str()) != 0) {
        std::string why = strerror(errno);
        unlink(tmp.c_str());
        return p.fail(p.opt.out + ": " + why);
    }
    return true;
}

// Fills p.cdn_key, from which the dlkey values are made. Line ends at the end of the file are
// dropped, so a final newline does not become part of the key; other white space is kept.
bool load_cdn_key(Publisher& p) {
    std::string key;
    if (!read_file(p.opt.cdn_key_file, key)) return p.fail(p.opt.cdn_key_file + ": " + strerror(errno));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (key.empty()) return p.fail(p.opt.cdn_key_file + ": the CDN key is empty");
    // Base64 turns 3 bytes into 4 characters: 189 bytes give 252, while 190 already give 256, one
    // more than fits.
    if (key.size() > kMaxCdnKey)
        return p.fail(p.opt.cdn_key_file + ": the CDN key is longer than " + std::to_string(kMaxCdnKey) +
                      " bytes");
    // The program uses the key as text up to its first zero byte.
    if (key.find('\0') != std::string::npos)
        return p.fail(p.opt.cdn_key_file + ": the CDN key holds a zero byte");
    p.cdn_key = key;
    return true;
}

// The serial of the document now at --out, whatever key signed it: the
// service hands out what is there, so the next one must not go below it.
// has is false when there is no file; a file that is no signed document, or
// whose serial is not an unsigned integer, is an error.
bool previous_serial(Publisher& p, bool& has, unsigned long long& serial) {
    has = false;
    std::string data;
    if (!read_file(p.opt.out, data)) {
        // Only a missing file counts as a first publication. Any other read error is reported,
        // since the serial to stay above would be unknown.
        if (errno == ENOENT) return true;
        return p.fail(p.opt.out + ": cannot read the previous document: " + strerror(errno));
    }
    const std::string why = p.opt.out + ": the previous document ";
    // A file of exactly 256 bytes gets past this, but leaves no bytes for the JSON and is refused
    // by the parser below.
    if (data.size() < kSignatureSize) return p.fail(why + "is shorter than its signature");
    // Only the part before the signature is parsed; the signature itself is not checked here.
    DocPtr doc(yyjson_read(data.data(), data.size() - kSignatureSize, 0));
    if (!doc) return p.fail(why + "is not a signed JSON document");
    yyjson_val* v = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "serial");
    // A document without a serial sets no lower bound, so has stays false.
    if (!v) return true;
    if (!yyjson_is_uint(v)) return p.fail(why + "has a \"serial\" that is not an unsigned integer");
    has = true;
    serial = yyjson_get_uint(v);
    return true;
}

// The serial to publish: --serial, which must be above the previous one
// unless --force (which also passes over a previous document that cannot be
// read), or else the larger of the previous one plus one and the
// current time in seconds (which keeps rising across fresh output files).
bool choose_serial(Publisher& p) {
    bool has = false;
    unsigned long long prev = 0;
    // With --force a failure here is passed over. has is set only after a serial has been read in
    // full, so after such a failure it is still false.
    if (!previous_serial(p, has, prev) && !p.opt.force) return false;
    // Drops the message that a failure passed over by --force left behind.
    p.err.clear();
    if (!p.opt.above.empty()) {
        bool above_has = false;
        unsigned long long above = 0;
        std::string err;
        if (!phase::read_serial(p.opt.above, above_has, above, err)) return p.fail("--above " + err);
        // The stricter of the two bounds wins: with serial 10 at --out and 15 in the --above
        // document, the new serial must be above 15.
        if (above_has && (!has || above > prev)) {
            has = true;
            prev = above;
        }
    }
    if (p.opt.serial_given) {
        // An equal serial is refused too: after 15, the lowest accepted without --force is 16.
        if (has && p.opt.serial <= prev && !p.opt.force)
            return p.fail("--serial " + std::to_string(p.opt.serial) + " is not above " +
                          std::to_string(prev) + ", the serial of " + p.opt.out +
                          " (devices that took it would refuse it; --force "
                          "publishes it anyway)");
        return true;
    }
    // Adding one to the largest value would wrap round to 0.
    if (has && prev == ULLONG_MAX) return p.fail(p.opt.out + ": the previous serial is the largest there is");
    unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    // With the clock at 1000, a previous serial of 400 gives 1000, and one of 1000 gives 1001.
    p.opt.serial = has && prev + 1 > now ? prev + 1 : now;
    return true;
}

// The document at path signed again with a serial above min_serial (and
// above its own), and, when it expires, valid for --valid-for from now:
// the same release offered again as a newer document.
bool republish(Publisher& p, const std::string& path, unsigned long long min_serial) {
    std::string data;
    if (!read_file(path, data)) return p.fail(path + ": " + strerror(errno));
    if (data.size() < kSignatureSize) return p.fail(path + ": not a signed update-config");
    DocPtr doc(yyjson_read(data.data(), data.size() - kSignatureSize, 0));
    // The root must be an object, because keys are removed from it and added to it below.
    if (!doc || !yyjson_is_obj(yyjson_doc_get_root(doc.get())))
        return p.fail(path + ": not a signed update-config");
    // A document that yyjson has read is immutable, so the edits need a mutable copy.
    MutDocPtr out(yyjson_doc_mut_copy(doc.get(), nullptr));
    if (!out) return p.fail("out of memory");
    yyjson_mut_val* root = yyjson_mut_doc_get_root(out.get());
    yyjson_mut_val* old = yyjson_mut_obj_get(root, "serial");
    unsigned long long serial = min_serial;
    // A missing serial, or one that is not an unsigned integer, is passed over and min_serial
    // alone sets the bound.
    if (yyjson_mut_is_uint(old))
        serial = std::max(serial, static_cast<unsigned long long>(yyjson_mut_get_uint(old)));
    if (serial == ULLONG_MAX) return p.fail(path + ": the serial is the largest there is");
    unsigned long long now = static_cast<unsigned long long>(time(nullptr));
    // With min_serial 50, an own serial of 70 and the clock at 60, the result is 71.
    serial = std::max(serial + 1, now);
    // yyjson's add functions do not replace an existing key, so the old one must go first or the
    // document would hold two serials. The new one lands at the end of the object.
    yyjson_mut_obj_remove_key(root, "serial");
    yyjson_mut_obj_add_uint(out.get(), root, "serial", serial);
    // A document published without an expiry stays without one.
    if (yyjson_mut_obj_get(root, "expires")) {
        yyjson_mut_obj_remove_key(root, "expires");
        yyjson_mut_obj_add_uint(out.get(), root, "expires", now + p.opt.valid_for);
    }
    size_t len = 0;
    TextPtr written(yyjson_mut_write(out.get(), 0, &len));
    if (!written) return p.fail("cannot write the document");
    std::string text(written.get(), len), sig;
    // write_output takes its target from p.opt.out, so this makes it replace the document that was
    // read.
    p.opt.out = path;
    // Text and signature are joined only for writing. If signing fails, nothing is written and the
    // old document stays.
    return sign_document(p, text, sig) && write_output(p, text + sig);
}

// A whole number of seconds, or of minutes, hours, days or weeks with the
// suffix m, h, d or w (s for seconds); above 0.
bool parse_duration(const char* text, unsigned long long& seconds) {
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so it has to be
    // zero beforehand.
    errno = 0;
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number; requiring a digit first rules that out.
    if (!*text || *text < '0' || *text > '9') return false;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno == ERANGE) return false;
    unsigned long long unit = 1;
    if (*end) {
        switch (*end) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            case 'w': unit = 7 * 86400; break;
            default: return false;
        }
        // Only one suffix letter may follow the number, so "7dd" and "1h30m" are refused.
        if (end[1]) return false;
    }
    // Room left for the current time to be added.
    if (n == 0 || n > (1ull << 40) / unit) return false;
    // The check above divides the limit by the unit instead of multiplying, so this product cannot
    // overflow. "2w" gives 2 * 604800 = 1209600.
    seconds = n * unit;
    return true;
}

// The caller picks the stream: stdout when help was asked for, stderr for a wrong command line.
void usage(FILE* to) {
    fprintf(
        to,
        "usage: corvane-publish --manifest FILE --base-url URL --key PEM --cdn-key-file FILE --out FILE\n"
        "                       [--repo DIR] [--dlkey-xor N]\n"
        "                       [--valid-for DURATION | --no-expiry] [--serial N] [--force] [--above DOC]\n"
        "       corvane-publish --raw FILE --key PEM --out FILE\n"
        "       corvane-publish --verify KEYS.pem FILE\n"
        "       corvane-publish --share PERCENT --phase-file FILE [--repo DIR] [--key PEM]\n"
        "                       [--phased-config REL] [--split-clients FILE [--reload-nginx NGINX.conf]]\n"
        "Writes the signed update-config: the compact JSON document, then its 256-byte\n"
        "RSA PKCS#1 v1.5 SHA-256 signature. --raw signs a document's bytes as they are.\n"
        "The document expires after --valid-for (default 7d; s, m, h, d, w) and carries\n"
        "a serial above the one of the document at --out (default: that plus one, or the\n"
        "time in seconds when larger).\n"
        "--key-pass file:PATH or env:NAME opens a passphrase-protected key. --verify checks\n"
        "a published update-config as a device with those public keys does and prints it.\n"
        "--share sets the share of devices that get the phased update-config.\n"
        "See corvane-publish(1).\n");
}

}  // namespace

// Collects the options, then runs one of three modes: setting the share, verifying a document, or
// signing a manifest or raw file. The exit status is 2 for a wrong command line, 1 for failed work
// and 0 for success; the verify mode returns what verify_command gives.
int main(int argc, char** argv) {
    Publisher p;
    // The last column is what getopt_long returns. Options without a letter use numbers from 1000
    // up, beyond the range of a character, so they cannot collide with the letters.
    static const option longopts[] = {{"manifest", required_argument, nullptr, 'm'},
                                      {"raw", required_argument, nullptr, 'w'},
                                      {"base-url", required_argument, nullptr, 'b'},
                                      {"key", required_argument, nullptr, 'k'},
                                      {"key-pass", required_argument, nullptr, 'P'},
                                      {"verify", required_argument, nullptr, 'V'},
                                      {"cdn-key-file", required_argument, nullptr, 'c'},
                                      {"out", required_argument, nullptr, 'o'},
                                      {"repo", required_argument, nullptr, 'r'},
                                      {"dlkey-xor", required_argument, nullptr, 'x'},
                                      {"share", required_argument, nullptr, 1000},
                                      {"phased-config", required_argument, nullptr, 1001},
                                      {"phase-file", required_argument, nullptr, 1002},
                                      {"split-clients", required_argument, nullptr, 1003},
                                      {"reload-nginx", required_argument, nullptr, 1004},
                                      {"valid-for", required_argument, nullptr, 'v'},
                                      {"no-expiry", no_argument, nullptr, 'E'},
                                      {"serial", required_argument, nullptr, 's'},
                                      {"force", no_argument, nullptr, 'f'},
                                      {"above", required_argument, nullptr, 1005},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    phase::Options ph;
    bool share_mode = false, phase_opts = false;
    int c;
    // The empty option string means the letters serve only as codes: "-m" on the command line is
    // an unknown option and ends in the usage text.
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
            case 'm': p.opt.manifest = optarg; break;
            case 'w': p.opt.raw = optarg; break;
            case 'b': p.opt.base_url = optarg; break;
            case 'k': p.opt.key = optarg; break;
            case 'P': p.opt.key_pass = optarg; break;
            case 'V': p.opt.verify_keys = optarg; break;
            case 'c': p.opt.cdn_key_file = optarg; break;
            case 'o': p.opt.out = optarg; break;
            case 'r': p.opt.repo = optarg; break;
            case 1000:
                ph.share = optarg;
                share_mode = true;
                break;
            case 1001:
                ph.phased_config = optarg;
                phase_opts = true;
                break;
            case 1002:
                ph.phase_file = optarg;
                phase_opts = true;
                break;
            case 1003:
                ph.split_clients = optarg;
                phase_opts = true;
                break;
            case 1004:
                ph.reload_nginx = optarg;
                phase_opts = true;
                break;
            case 'x': {
                char* end = nullptr;
                // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0, so "90"
                // and "0x5a" mean the same.
                long x = strtol(optarg, &end, 0);
                if (!*optarg || *end || x < 0 || x > 255) {
                    fprintf(stderr, "corvane-publish: --dlkey-xor must be 0 to 255\n");
                    return 2;
                }
                p.opt.dlkey_xor = static_cast<int>(x);
                break;
            }
            case 'v':
                if (!parse_duration(optarg, p.opt.valid_for)) {
                    fprintf(stderr,
                            "corvane-publish: --valid-for must be a duration above 0 (e.g. 7d, 12h, 3600)\n");
                    return 2;
                }
                p.opt.valid_for_given = true;
                break;
            case 'E': p.opt.no_expiry = true; break;
            case 's': {
                char* end = nullptr;
                errno = 0;
                p.opt.serial = strtoull(optarg, &end, 10);
                // Checking the first character refuses a sign or blank that strtoull would accept,
                // and *end refuses trailing text such as "12x".
                if (*optarg < '0' || *optarg > '9' || *end || errno == ERANGE) {
                    fprintf(stderr, "corvane-publish: --serial must be an unsigned 64-bit number\n");
                    return 2;
                }
                p.opt.serial_given = true;
                break;
            }
            case 'f': p.opt.force = true; break;
            case 1005: p.opt.above = optarg; break;
            case 'h': usage(stdout); return 0;
            default: usage(stderr); return 2;
        }
    }
    // A phase option alone also leads here, so that using one without --share is reported instead
    // of ignored.
    if (share_mode || phase_opts) {
        bool other =
            !p.opt.manifest.empty() || !p.opt.raw.empty() || !p.opt.out.empty() || !p.opt.verify_keys.empty();
        if (optind != argc || !share_mode || ph.phase_file.empty() || other) {
            usage(stderr);
            return 2;
        }
        ph.repo = p.opt.repo;
        // Without --key the callback stays unset, as nothing could be signed again. It captures p
        // by reference, which holds because set_share is called while p is still in scope.
        if (!p.opt.key.empty())
            ph.republish = [&p](const std::string& path, unsigned long long min_serial, std::string& err) {
                bool ok = republish(p, path, min_serial);
                // republish leaves its message in p.err, while the callback's caller expects it in
                // err.
                err = p.err;
                return ok;
            };
        std::string err;
        if (!phase::set_share(ph, err)) {
            fprintf(stderr, "corvane-publish: %s\n", err.c_str());
            return 1;
        }
        return 0;
    }
    if (!p.opt.verify_keys.empty()) {
        bool alone = p.opt.manifest.empty() && p.opt.raw.empty() && p.opt.key.empty() && p.opt.out.empty();
        // Exactly one argument must remain after the options: the file to verify.
        if (optind + 1 != argc || !alone) {
            usage(stderr);
            return 2;
        }
        return publish::verify_command(p.opt.verify_keys, argv[optind]);
    }
    // Comparing the two empty() results refuses both --manifest and --raw together and neither of
    // them, leaving exactly one.
    if (optind != argc || p.opt.key.empty() || p.opt.out.empty() ||
        p.opt.manifest.empty() == p.opt.raw.empty() ||
        (!p.opt.manifest.empty() && (p.opt.base_url.empty() || p.opt.cdn_key_file.empty())) ||
        (p.opt.valid_for_given && p.opt.no_expiry)) {
        usage(stderr);
        return 2;
    }
    // A hand-made document is signed as it is: nothing is added to it.
    if (!p.opt.raw.empty() && (p.opt.valid_for_given || p.opt.no_expiry || p.opt.serial_given)) {
        fprintf(stderr,
                "corvane-publish: --raw keeps the document as given; --valid-for, --no-expiry and "
                "--serial apply to a manifest\n");
        return 2;
    }

    std::string text;
    bool ok;
    if (!p.opt.raw.empty()) {
        // Reached only when reading fails: the right side records the message and makes ok false.
        ok = read_file(p.opt.raw, text) || p.fail(p.opt.raw + ": " + strerror(errno));
    } else {
        if (p.opt.base_url.find("//") == std::string::npos) {
            fprintf(stderr, "corvane-publish: --base-url must be an absolute URL (scheme://host/...)\n");
            return 2;
        }
        // back() needs a non-empty text, which the option check above has ensured for a manifest.
        if (p.opt.base_url.back() != '/') p.opt.base_url += '/';
        if (p.opt.repo.empty()) {
            // The repository defaults to the manifest's directory: "dir/m.json" gives "dir",
            // "m.json" gives ".", and "/m.json" gives "/" rather than an empty text.
            size_t sl = p.opt.manifest.rfind('/');
            p.opt.repo = sl == std::string::npos ? "." : p.opt.manifest.substr(0, sl == 0 ? 1 : sl);
        }
        // The order matters: building the document uses both the CDN key and the chosen serial.
        // The first failure skips the rest and leaves its message in p.err.
        ok = load_cdn_key(p) && choose_serial(p) && build_document(p, text);
    }
    std::string sig;
    // Runs for both forms of input. The target is touched only by the last step, so any earlier
    // failure leaves the previous document as it was.
    ok = ok && sign_document(p, text, sig) && write_output(p, text + sig);
    if (!ok) {
        fprintf(stderr, "corvane-publish: %s\n", p.err.c_str());
        return 1;
    }
    return 0;
}
