#include "service/report.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ppjson/ppjson.h"
#include "runtime/state.h"
#include "service/http.h"
#include "settings.h"
#include "util/ez_openssl.h"
#include "util/raii.h"
#include "util/util.h"

namespace {

using CurlPtr = util::CPtr<CURL, curl_easy_cleanup>;
using HeaderList = util::CPtr<curl_slist, curl_slist_free_all>;

// Set once at start, before any thread that reports exists.
machine_id_fn g_read_machine_id = nullptr;
url_encode_fn g_url_encode = nullptr;

// The service's answer is of no use to the updater, and it must not reach
// standard output: that may be the message pipe.
size_t discard_answer(void* /*buf*/, size_t size, size_t n, void* /*ctx*/) { return size * n; }

}  // namespace

void set_report_identity(machine_id_fn read_machine_id, url_encode_fn url_encode) {
    g_read_machine_id = read_machine_id;
    g_url_encode = url_encode;
}

bool report_machine_id(char* dst) {
    // Both functions are required, so after a true result report_url_encode has a rule to apply as
    // well.
    if (!g_read_machine_id || !g_url_encode) return false;
    g_read_machine_id(dst);
    // The reader's count is ignored; the text ends at 40 characters at the latest.
    dst[40] = '\0';
    return true;
}

std::string report_url_encode(const std::string& text) {
    return g_url_encode ? g_url_encode(text) : std::string();
}

void generate_report_sign(const char* deviceId, uint64_t ts, char* out) {
    char text[512];
    // Text beyond 511 characters is cut before hashing. Id "ab" with ts 5 starts the text as
    // "ab|5|".
    snprintf(text, sizeof text, "%s|%llu|%s", deviceId, static_cast<unsigned long long>(ts),
             settings::kReportSalt);
    unsigned char md[32];
    sha256(text, strlen(text), md);
    // The 32 digest bytes become 64 hex digits, which puts the terminator at out[64].
    util::bin2str(md, sizeof md, out, true);
    out[64] = '\0';
}

int report_curl(const char* url, const char* deviceId, const char* body) {
    uint64_t ts = static_cast<uint64_t>(time(nullptr));
    CurlPtr curl(curl_easy_init());
    if (!curl) return -1;
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url);

    char sign[65];
    generate_report_sign(deviceId, ts, sign);
    char line[256];
    HeaderList headers;
    snprintf(line, sizeof line, "X-Vark-Ts: %llu", static_cast<unsigned long long>(ts));
    headers.reset(curl_slist_append(nullptr, line));
    if (!headers) return -1;
    snprintf(line, sizeof line, "X-Vark-Sign: %s", sign);
    curl_slist* more = curl_slist_append(headers.get(), line);
    if (!more) return -1;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_answer);
    // Reports run on the main thread and the speed reporter at once; a
    // stalled service holds neither for long.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_cloexec_sockets(h);
    curl_system_trust(h, url);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, http_timeouts().report_total);

    return curl_easy_perform(h) == CURLE_OK ? 0 : -1;
}

void report_error(int code, const char* packageName, const char* currentVersion, const char* targetVersion) {
    char id[41];
    if (!report_machine_id(id)) return;
    // Only the URL carries the encoded id; the JSON and the signature use the raw one.
    std::string url = std::string(settings::kProdUrl) + "error?mi=" + report_url_encode(id);

    // Declared outside the block so that the text outlives the document it was written from.
    util::TextPtr text;
    {
        PPJson::MutDocument doc;
        PPJson::MutValue root(doc);
        root["plat"] = "os";
        root["module"] = "os_basic";
        root["biz"] = "os_err";
        root["deviceId"] = id;
        root["event"] = g_op == 2 ? "os_aptfix_fail" : "os_upgrade_fail";
        std::string ts = std::to_string(static_cast<long long>(time(nullptr)));
        root["ts"] = ts.c_str();
        std::string ext1 = std::to_string(code);
        root["ext1"] = ext1.c_str();
        // A null argument leaves its key out, while an empty string still writes it.
        if (packageName) root["ext2"] = packageName;
        if (currentVersion) root["ext3"] = currentVersion;
        if (targetVersion) root["ext4"] = targetVersion;
        text.reset(doc.write(root));
    }
    if (!text) return;
    report_curl(url.c_str(), id, text.get());
}
