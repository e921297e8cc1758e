// Shared pieces of the fault tests: a device running the program built with
// short network time-outs beside the reference service, one update run with
// its records and duration, and what the run left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/records.h"
#include "sandbox/sandbox.h"
#include "sandbox/service.h"
#include "settings.h"

namespace faultkit {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Result;
using sandbox::Service;
using sandbox::shell_quote;

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Bytes that do not compress, so a package's file is as long as its content.
inline std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

struct Outcome {
    int status = -1;
    std::vector<std::string> records;
    std::string err;
    double seconds = 0;
    std::string last() const { return records.empty() ? std::string("<none>") : records.back(); }
};

// Runs a command line in the device with the message pipe on descriptor 3.
inline Outcome run_program(Device& dev, const std::string& command) {
    auto t0 = std::chrono::steady_clock::now();
    Result r = dev.run("rm -f /var/log/records; " + command + " 3>/var/log/records");
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.status = r.status;
    o.err = r.err;
    // In the sanitizer build a finding ends the program with status 1, which
    // the failure cases expect anyway: its report is what tells.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    auto d = records::decode(dev.read("/var/log/records"));
    EXPECT_TRUE(d.ok) << d.error;
    o.records = d.texts;
    return o;
}

inline std::string fail_record(unsigned code, const std::string& pkg = "") {
    std::string c = "\"errno\":" + std::to_string(code) + ",\"result\":\"fail\",\"reqid\":\"R\"";
    return "{" + (pkg.empty() ? c : "\"packageName\":\"" + pkg + "\"," + c) + "}";
}

// What a failed run may not leave: an update-config file, or a package or
// script in the download folder.
inline std::string leftovers(Device& dev) {
    return dev.run("ls -A /var/tmp | grep '^update-'; ls -A /var/tmp/vark-update 2>/dev/null").out;
}

inline std::string installed_version(Device& dev, const std::string& pkg) {
    return dev.run("dpkg-query -W -f='${Status} ${Version}' " + pkg + " 2>/dev/null").out;
}

// One repository, device and service for a test program, the device running
// the short-time-out program.
struct Env {
    std::unique_ptr<Repo> repo;
    std::unique_ptr<Device> dev;
    std::unique_ptr<Service> svc;

    ::testing::AssertionResult start(const std::string& program = CORVANE_SHORT_BIN) {
        try {
            if (!repo) repo = std::make_unique<Repo>();
            dev = std::make_unique<Device>();
            dev->seed(program, "/usr/bin/corvane");
            dev->write(settings::kDeviceIdFile, "00112233445566778899aabbccddeeff\n");
            // No self-update: the cases are about the packages offered.
            dev->write(settings::kNoSelfMarker, "");
            sandbox::ServiceOptions o;
            o.repository = repo->dir();
            svc = std::make_unique<Service>(*dev, o);
        } catch (const std::exception& e) {
            return ::testing::AssertionFailure() << "device or service set-up failed: " << e.what();
        }
        return ::testing::AssertionSuccess();
    }
    ~Env() {
        svc.reset();
        dev.reset();
    }

    // Publishes a manifest (at base_url, default the build's) and serves it.
    ::testing::AssertionResult publish(const std::string& manifest, const std::string& base_url = "") {
        Result p = repo->publish(manifest, base_url);
        if (p.status != 0) return ::testing::AssertionFailure() << "publish: " << p.err;
        svc->sync_repository();
        return ::testing::AssertionSuccess();
    }
};

}  // namespace faultkit
