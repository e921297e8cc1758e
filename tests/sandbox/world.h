// The kit's pieces that report to GoogleTest: one lazily built world (a
// published repository, a device and the reference service) per test
// program, and one way to run a program in a device with its records
// decoded, its time taken and its sanitizer reports checked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/kit.h"
#include "sandbox/records.h"
#include "settings.h"

namespace kit {

// Throws when a set-up step failed, so that World::ensure reports it.
inline void must(const Result& r, const std::string& what) {
    if (r.status != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.err);
}

// How a World is made; each part is optional:
//   Recipe().fill([](Repo& r) { ... }).program(CORVANE_SHORT_BIN).no_self_update()
//   Recipe().device_only().prepare([](Device& d) { d.seed(PROBE_BIN, "/usr/bin/probe"); })
struct Recipe {
    // Only the device, as the sandbox makes it (no device id, repository
    // or service): for tests of what runs on the device alone.
    Recipe& device_only() { return no_service = true, *this; }
    // Adds files to the repository and publishes (throw, or use must(), on failure).
    Recipe& fill(std::function<void(Repo&)> f) { return fill_fn = std::move(f), *this; }
    // Seeded at /usr/bin/corvane instead of the build's program.
    Recipe& program(std::string host_path) { return program_path = std::move(host_path), *this; }
    // The self-update marker set: the runs are about the packages offered.
    Recipe& no_self_update() { return no_self = true, *this; }
    // Repository files (path -> content, mode 0644), added before fill runs.
    Recipe& files(std::vector<std::pair<std::string, std::string>> f) {
        return repo_files = std::move(f), *this;
    }
    // The device-side driver World::driver runs (a build path).
    Recipe& driver(std::string path) { return driver_path = std::move(path), *this; }
    // Runs on the device before the service starts.
    Recipe& prepare(std::function<void(Device&)> f) { return prepare_fn = std::move(f), *this; }
    // The device's dpkg flushes what it writes (drop_unsafe_io).
    Recipe& durable_dpkg() { return durable = true, *this; }
    // Runs on the device once the service has started.
    Recipe& started(std::function<void(Device&, Service&)> f) { return started_fn = std::move(f), *this; }
    // The service's options (their repository is the world's).
    Recipe& service(sandbox::ServiceOptions o) { return options = std::move(o), *this; }

    std::function<void(Repo&)> fill_fn;
    std::vector<std::pair<std::string, std::string>> repo_files;
    std::string driver_path;
    std::string program_path;
    bool no_self = false;
    bool durable = false;
    bool no_service = false;
    std::function<void(Device&, Service&)> started_fn;
    std::function<void(Device&)> prepare_fn;
    sandbox::ServiceOptions options;
};

// A repository, a device with the device id kDeviceIdText and the service
// serving that repository (or, device_only, the device alone), made on
// first use: a set-up that fails fails the
// test that needed it, with the reason (a failure in SetUpTestSuite would
// only show as skipped tests). Declare one per test program and call
// ensure() first in each test or fixture SetUp; stop() in
// TearDownTestSuite (or leave it to the program's exit).
struct World {
    std::unique_ptr<Repo> repo;
    std::unique_ptr<Device> dev;
    std::unique_ptr<Service> svc;
    std::string driver_path;
    bool ready = false;

    ::testing::AssertionResult ensure(const Recipe& s = Recipe()) {
        if (ready) return ::testing::AssertionSuccess();
        try {
            driver_path = s.driver_path;
            if (!s.no_service) {
                repo = std::make_unique<Repo>();
                for (const auto& [rel, content] : s.repo_files) repo->add_file(rel, content, 0644);
                if (s.fill_fn) s.fill_fn(*repo);
            }
            dev = std::make_unique<Device>();
            if (!s.no_service) dev->write(settings::kDeviceIdFile, std::string(kDeviceIdText) + "\n");
            if (!s.program_path.empty()) dev->seed(s.program_path, "/usr/bin/corvane");
            if (s.no_self) dev->write(settings::kNoSelfMarker, "");
            if (s.durable) must(drop_unsafe_io(*dev), "dropping dpkg's unsafe-io");
            if (s.prepare_fn) s.prepare_fn(*dev);
            if (!s.no_service) {
                sandbox::ServiceOptions o = s.options;
                o.repository = repo->dir();
                svc = std::make_unique<Service>(*dev, o);
                if (s.started_fn) s.started_fn(*dev, *svc);
            }
            ready = true;
        } catch (const std::exception& e) {
            stop();
            return ::testing::AssertionFailure() << "device or service set-up failed: " << e.what();
        }
        return ::testing::AssertionSuccess();
    }
    void stop() {
        ready = false;
        svc.reset();
        dev.reset();
        repo.reset();
    }
    ~World() { stop(); }

    // Runs the recipe's driver in the device with shell-quoted arguments
    // ("; " between steps is passed as its own argument).
    Result driver(const std::vector<std::string>& args, const std::string& redirect = "") {
        std::string cmd = shell_quote(driver_path);
        for (const auto& a : args) cmd += " " + shell_quote(a);
        return dev->run(cmd + redirect);
    }

    // Publishes a manifest (at base_url, default the build's) and serves it.
    ::testing::AssertionResult publish(const std::string& manifest, const std::string& base_url = "") {
        Result p = repo->publish(manifest, base_url);
        if (p.status != 0) return ::testing::AssertionFailure() << "publish: " << p.err;
        svc->sync_repository();
        return ::testing::AssertionSuccess();
    }
};

// The records of a stream; fails the test when it is not well formed.
inline std::vector<std::string> decode_all(const std::string& stream) {
    auto d = records::decode(stream);
    EXPECT_TRUE(d.ok) << d.error << "\nstream: " << stream;
    return d.texts;
}

// The record a driver wrote for its step "what" (the last one); "{}" and a
// test failure when there is none.
inline std::string driver_record(const std::vector<std::string>& recs, const std::string& what) {
    std::string tag = "{\"driver\":\"" + what + "\"";
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
        if (it->rfind(tag, 0) == 0) return *it;
    ADD_FAILURE() << "no driver record " << what;
    return "{}";
}

// No sanitizer finding in a program's standard error. In the sanitizer
// build a finding ends the program with status 1, which failure cases
// expect anyway: its report is what tells.
inline void expect_no_sanitizer_report(const std::string& err) {
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

// One run of a program in a device.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::string> records;  // from its message pipe, descriptor 3
    double seconds = 0;
    std::string last() const { return records.empty() ? std::string("<none>") : records.back(); }
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& r : records) n += r.find(needle) != std::string::npos;
        return n;
    }
};

// Runs a command line in the device with the message pipe (descriptor 3)
// going to the device file records_file; decodes the records and checks
// the standard error for sanitizer reports.
inline Outcome run_program(Device& dev, const std::string& command,
                           const std::string& records_file = "/var/log/records") {
    auto t0 = std::chrono::steady_clock::now();
    Result r = dev.run("rm -f " + records_file + "; " + command + " 3>" + records_file);
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.status = r.status;
    o.out = r.out;
    o.err = r.err;
    expect_no_sanitizer_report(r.err);
    auto d = records::decode(dev.read(records_file));
    EXPECT_TRUE(d.ok) << d.error;
    o.records = d.texts;
    return o;
}

}  // namespace kit
