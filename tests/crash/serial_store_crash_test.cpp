// The serial store's write cut off the way a power loss cuts it off, at each
// of its calls. A device that accepted serial 100 takes a document with
// serial 200 in a check run while the crashpoint library kills everything
// before call N, for every call the run makes in the store's directory.
// As killed, and after a power cut (files not flushed since they were made
// are empty), the store must hold 100 or 200, nothing less and nothing
// broken, and the next run must take the document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "power_cut.h"
#include "sandbox/records.h"
#include "sandbox/reference_service.h"
#include "sandbox/sandbox.h"
#include "settings.h"

namespace {

using sandbox::Device;
using sandbox::Repo;
using sandbox::Service;

std::string line(int serial) { return std::to_string(serial) + " " + settings::kProdUrl + "\n"; }

std::unique_ptr<Service> serve(Device& dev, Repo& repo) {
    sandbox::ServiceOptions o;
    o.repository = repo.dir();
    return std::make_unique<Service>(dev, o);
}

// What is wrong with the store after a cut; empty when it holds.
std::string check_store(Device& dev, Repo& repo) {
    std::string text = dev.exists(settings::kSerialStore) ? dev.read(settings::kSerialStore) : "(none)";
    std::string wrong;
    if (text != line(100) && text != line(200)) wrong += "store holds '" + text + "'\n";
    auto svc = serve(dev, repo);
    sandbox::Result r = dev.run("corvane -r R -p 3 3>/var/log/records >/dev/null 2>&1");
    records::Decoded d = records::decode(dev.read("/var/log/records"));
    if (r.status != 0 || d.texts.empty() || d.texts.back() != R"({"reqid":"R","result":"succ"})")
        wrong += "the next run: status " + std::to_string(r.status) + "\n";
    if (dev.read(settings::kSerialStore) != line(200))
        wrong += "the next run left '" + dev.read(settings::kSerialStore) + "'\n";
    return wrong;
}

TEST(SerialStoreCrash, StoreHoldsTheAcceptedSerialOrTheOneBefore) {
    Repo repo;
    ASSERT_EQ(repo.publish_raw(R"({"serial":200,"packages":[]})").status, 0);
    Device golden;
    golden.run(std::string("mkdir -m 0700 ") + settings::kStateDir);
    golden.write(settings::kSerialStore, line(100), 0600);

    std::vector<crash::Call> all;
    {
        auto dev = Device::copy_of(golden);
        auto svc = serve(*dev, repo);
        all = crash::parse_log(crash::counted_run(*dev, 0, "corvane -p 1"));
        ASSERT_EQ(dev->read(settings::kSerialStore), line(200));
    }
    const std::string dir = std::string(settings::kStateDir) + "/";
    std::vector<unsigned long long> points;
    for (const crash::Call& c : all)
        if (c.a.compare(0, dir.size(), dir) == 0 || c.a == settings::kStateDir) points.push_back(c.n);
    ASSERT_GE(points.size(), 4u);  // at least the new file, its write and flush, the rename
    points.push_back(points.back() + 1);

    for (unsigned long long at : points) {
        SCOPED_TRACE("killed before call " + std::to_string(at));
        auto a = Device::copy_of(golden);
        std::vector<crash::Call> calls;
        {
            auto svc = serve(*a, repo);
            calls = crash::parse_log(crash::counted_run(*a, at, "corvane -p 1"));
        }
        std::string killed;
        for (const crash::Call& c : calls)
            if (c.kill) killed = c.op + " " + c.a;
        SCOPED_TRACE(killed.empty() ? "run ended first" : killed);
        std::string emptied;
        auto b = crash::power_cut_copy(*a, calls, emptied);
        EXPECT_EQ(check_store(*a, repo), "") << "as killed";
        EXPECT_EQ(check_store(*b, repo), "") << "after a power cut, emptied:" << emptied;
    }
}

}  // namespace
