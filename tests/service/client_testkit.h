// Shared set-up of the client's device tests: one sandbox device per test
// program with the reference service on the build's base URLs, the client
// driver run inside it, and readers for its records and the request log.
#pragma once

#include <gtest/gtest.h>
#include <yyjson.h>

#include <memory>
#include <string>
#include <vector>

#include "sandbox/records.h"
#include "sandbox/service.h"
#include "service/dlurl.h"
#include "settings.h"
#include "util/util.h"

namespace clientkit {

using sandbox::Device;
using sandbox::LogLine;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;
using sandbox::shell_quote;

// Device id file text and the machine id the program derives from it.
inline constexpr const char* kDeviceIdText = "00112233445566778899aabbccddeeff";

using sandbox::machine_id;

// Bytes that do not compress.
inline std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// A production-service URL of a pool file, signed as the CDN expects.
inline std::string pool_url(const std::string& rel) {
    return to_cdn_url((std::string(settings::kProdUrl) + rel).c_str(), sandbox::kDevCdnKey);
}

// The device and the service, made once per test program.
struct Env {
    std::unique_ptr<Repo> repo;
    std::unique_ptr<Device> dev;
    std::unique_ptr<Service> svc;

    // files: repository-relative path -> content. Made on first use, so a
    // set-up failure fails the test that needed it (a failure in
    // SetUpTestSuite would only show as skipped tests).
    ::testing::AssertionResult ensure(const std::vector<std::pair<std::string, std::string>>& files) {
        if (svc) return ::testing::AssertionSuccess();
        try {
            repo = std::make_unique<Repo>();
            for (const auto& [rel, content] : files) repo->add_file(rel, content, 0644);
            dev = std::make_unique<Device>();
            dev->write(settings::kDeviceIdFile, std::string(kDeviceIdText) + "\n");
            sandbox::ServiceOptions o;
            o.repository = repo->dir();
            svc = std::make_unique<Service>(*dev, o);
        } catch (const std::exception& e) {
            stop();
            return ::testing::AssertionFailure() << "device or service set-up failed: " << e.what();
        }
        return ::testing::AssertionSuccess();
    }
    void stop() {
        svc.reset();
        dev.reset();
        repo.reset();
    }

    // Runs the driver in the device with shell-quoted arguments ("; " between
    // steps is passed as its own argument).
    Result driver(const std::vector<std::string>& args, const std::string& redirect = "") {
        std::string cmd = shell_quote(HTTP_DRIVER);
        for (const auto& a : args) cmd += " " + shell_quote(a);
        return dev->run(cmd + redirect);
    }
};

// One decoded JSON record.
class Json {
public:
    explicit Json(const std::string& text) : doc_(yyjson_read(text.data(), text.size(), 0)) {}
    ~Json() { yyjson_doc_free(doc_); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    bool ok() const { return doc_ && yyjson_is_obj(root()); }
    yyjson_val* root() const { return yyjson_doc_get_root(doc_); }
    yyjson_val* get(const char* key) const { return yyjson_obj_get(root(), key); }
    long long num(const char* key, long long def = -999) const {
        yyjson_val* v = get(key);
        return yyjson_is_int(v) ? yyjson_get_sint(v) : def;
    }
    std::string str(const char* key) const {
        yyjson_val* v = get(key);
        return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string("<none>");
    }
    // Member names in document order.
    std::vector<std::string> keys() const {
        std::vector<std::string> k;
        size_t idx, max;
        yyjson_val *key, *val;
        yyjson_obj_foreach(root(), idx, max, key, val) {
            (void)val;
            k.emplace_back(yyjson_get_str(key));
        }
        return k;
    }

private:
    yyjson_doc* doc_;
};

// The records of a stream; fails the test when it is not well formed.
inline std::vector<std::string> decode_all(const std::string& out) {
    auto d = records::decode(out);
    EXPECT_TRUE(d.ok) << d.error << "\nstream: " << out;
    return d.texts;
}

// The record the driver wrote for its step "what" (the last one).
inline std::string driver_record(const std::vector<std::string>& recs, const std::string& what) {
    std::string tag = "{\"driver\":\"" + what + "\"";
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
        if (it->rfind(tag, 0) == 0) return *it;
    ADD_FAILURE() << "no driver record " << what;
    return "{}";
}

// Log lines of requests to path.
inline std::vector<LogLine> requests_to(const std::vector<LogLine>& log, const std::string& path) {
    std::vector<LogLine> out;
    for (const auto& l : log)
        if (l.path == path) out.push_back(l);
    return out;
}

}  // namespace clientkit
