// Test driver for the trust set-up of HTTPS transfers, run inside a sandbox
// device. Each step prints one line.
//
//   trust_driver STEP [; STEP]...
//
//   ours BUNDLE DIR URL      a transfer verified through trust_use_ca_bundle;
//                            "ours RC" (RC: libcurl's result code)
//   libcurl BUNDLE DIR URL   the same transfer with the bundle and directory
//                            given to libcurl itself; "libcurl RC"
//   put SRC DST              copies SRC beside DST and renames it over DST
//   rewrite SRC DST          writes SRC's bytes into DST in place
//   counts                   "counts READS DECODED" (trust_counts)
//
// "-" stands for no bundle or no directory.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/http.h"
#include "service/trust.h"
#include "util/raii.h"

namespace {

using CurlPtr = util::CPtr<CURL, curl_easy_cleanup>;

const char* path_arg(const std::string& s) { return s == "-" ? nullptr : s.c_str(); }

size_t discard(void* /*buf*/, size_t size, size_t n, void* /*ctx*/) { return size * n; }

int transfer(bool ours, const std::string& bundle, const std::string& dir, const std::string& url) {
    CurlPtr h(curl_easy_init());
    if (!h) return -1;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    if (ours) {
        trust_use_ca_bundle(h.get(), path_arg(bundle), path_arg(dir));
    } else {
        curl_easy_setopt(h.get(), CURLOPT_CAINFO, path_arg(bundle));
        curl_easy_setopt(h.get(), CURLOPT_CAPATH, path_arg(dir));
    }
    return curl_easy_perform(h.get());
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool spill(const std::string& path, const std::string& text, std::ios::openmode mode) {
    std::ofstream out(path, std::ios::binary | mode);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (http_global_init() != 0) return 3;
    std::vector<std::vector<std::string>> steps(1);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == ";")
            steps.emplace_back();
        else
            steps.back().emplace_back(argv[i]);
    }
    for (const auto& s : steps) {
        if (s.empty()) continue;
        const std::string& op = s[0];
        if ((op == "ours" || op == "libcurl") && s.size() == 4) {
            printf("%s %d\n", op.c_str(), transfer(op == "ours", s[1], s[2], s[3]));
        } else if (op == "put" && s.size() == 3) {
            std::string tmp = s[2] + ".new";
            if (!spill(tmp, slurp(s[1]), std::ios::trunc) || rename(tmp.c_str(), s[2].c_str()) != 0) return 2;
        } else if (op == "rewrite" && s.size() == 3) {
            // Same file, new bytes: opened without truncation, then cut.
            std::string text = slurp(s[1]);
            FILE* f = fopen(s[2].c_str(), "r+b");
            if (!f) return 2;
            bool ok = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0 &&
                      ftruncate(fileno(f), static_cast<off_t>(text.size())) == 0;
            fclose(f);
            if (!ok) return 2;
        } else if (op == "counts" && s.size() == 1) {
            trust_counts_t c = trust_counts();
            printf("counts %ld %ld\n", c.bundle_reads, c.certificates_decoded);
        } else {
            fprintf(stderr, "trust_driver: bad step '%s'\n", op.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
