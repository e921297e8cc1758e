// The reference service's handling of one request, without a server: the
// input is a request in HTTP's own shape (a request line "METHOD TARGET",
// header lines, an empty line, then the body). The settings are fixed, with
// windows wide enough that the signed seeds in the corpus stay valid; every
// answer is pulled to its end, and the request log line it wrote must be
// one JSON object.
#include <httplib.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "answers.h"
#include "fuzz/fuzz.h"
#include "service_settings.h"

namespace {

struct World {
    std::string dir;
    svc::Settings s;
    std::unique_ptr<svc::RequestHandler> handler;

    World() {
        char tmpl[] = "/tmp/service-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        if (system(("mkdir -p " + dir + "/repo/pool").c_str()) != 0) abort();
        std::ofstream(dir + "/repo/update-config") << "{\"packages\":[]}" << std::string(256, 's');
        std::ofstream(dir + "/repo/pool/a.deb") << std::string(1000, 'a');
        s.repository = dir + "/repo";
        s.update_config = dir + "/repo/update-config";
        s.cdn_key = "corvane-dev-cdn-key";
        s.report_salt = "Dev0Salt0Corvane0Build";
        s.url_window = s.report_window = 1LL << 40;
        s.device_id_mask = 0x5AC3E1F7u;
        s.log = dir + "/log";
        handler = std::make_unique<svc::RequestHandler>(s);
        if (!handler->open_log()) abort();
    }
    ~World() {
        handler.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::string last_line(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t end = in.find("\n\n");
    std::string head = in.substr(0, end), body = end == std::string::npos ? "" : in.substr(end + 2);

    httplib::Request req;
    size_t nl = head.find('\n');
    std::string line = head.substr(0, nl);
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return 0;
    req.method = line.substr(0, sp);
    req.target = line.substr(sp + 1);
    for (size_t at = nl; at != std::string::npos && at < head.size();) {
        size_t next = head.find('\n', at + 1);
        std::string h = head.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        size_t colon = h.find(": ");
        if (colon != std::string::npos) req.headers.emplace(h.substr(0, colon), h.substr(colon + 2));
        at = next;
    }
    if (!body.empty() && !req.has_header("Content-Length"))
        req.headers.emplace("Content-Length", std::to_string(body.size()));

    httplib::ContentReader reader(
        [&](httplib::ContentReceiver receive) { return body.empty() || receive(body.data(), body.size()); },
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
    httplib::Response res;
    bool with_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // Each input starts on an empty request log, where there is one yet.
    if (truncate(w.s.log.c_str(), 0) != 0) {
    }
    w.handler->handle(req, res, with_body ? &reader : nullptr);
    if (res.status < 200 || res.status > 599) abort();

    // The answer as a connection would take it.
    if (res.content_provider_) {
        size_t offset = 0, want = res.content_length_;
        bool more = true;
        httplib::DataSink sink;
        sink.write = [&](const char*, size_t n) {
            offset += n;
            return true;
        };
        sink.is_writable = [] { return true; };
        sink.done = [&] { more = false; };
        while (more && offset < want)
            if (!res.content_provider_(offset, want - offset, sink)) break;
        if (offset > want) abort();
    }

    std::string logged = last_line(w.s.log);
    yyjson_doc* doc = yyjson_read(logged.data(), logged.size(), 0);
    if (!doc || !yyjson_is_obj(yyjson_doc_get_root(doc))) abort();
    yyjson_doc_free(doc);
    return 0;
}
