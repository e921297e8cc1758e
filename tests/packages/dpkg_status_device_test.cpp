// The readers through the fixed status-file path, inside a throwaway device:
// this test program copies itself into the device and runs there as a probe
// that records what the readers returned.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "packages/dpkg_status.h"
#include "runtime/state.h"
#include "sandbox/kit.h"
#include "sandbox/sandbox.h"
#include "util/raii.h"

namespace {

constexpr const char* kProbeEnv = "CORVANE_STATUS_PROBE";
constexpr const char* kProbePath = "/usr/local/bin/dpkg-status-probe";
constexpr const char* kProbeOut = "/tmp/dpkg-status-probe.out";

// In the device the program only probes, writing what the readers returned
// to the file the environment names, and ends before any test runs. As a
// test environment it runs after every global (g_deb_list among them)
// exists.
class Probe : public ::testing::Environment {
public:
    void SetUp() override {
        const char* out_path = getenv(kProbeEnv);
        if (out_path == nullptr) return;
        util::FilePtr file(fopen(out_path, "w"));
        if (!file) _exit(2);
        FILE* out = file.get();
        fprintf(out, "parse %d\n", parse_deb_list());
        for (const auto& [name, version] : g_deb_list)
            fprintf(out, "deb %s=%s\n", name.c_str(), version.c_str());
        for (const char* name : {"vark", "old-agent", "absent"}) {
            std::string version = "-", status = "-";
            int found = dpkgstatus_get_deb_status(name, &version, &status);
            fprintf(out, "get %s %d %s|%s\n", name, found, version.c_str(), status.c_str());
        }
        _exit(fclose(file.release()) == 0 ? 0 : 2);
    }
};

::testing::Environment* const probe = ::testing::AddGlobalTestEnvironment(new Probe);

std::string self_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return "";
    return std::string(buf, n);
}

TEST(DeviceStatus, ReadersUseTheFixedPath) {
    sandbox::Device dev;
    dev.seed(self_path(), kProbePath);
    dev.write("/var/lib/dpkg/status", kit::slurp(std::string(CORVANE_FIXTURES) + "/device.status"));

    const std::string probe_cmd = std::string(kProbeEnv) + "=" + kProbeOut + " " + kProbePath;
    sandbox::Result r = dev.run(probe_cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev.read(kProbeOut),
              "parse 1\n"
              "deb base-files=12.4+deb12u5\n"
              "deb vark=2:4.1.0-3\n"
              "deb vark-web=1.9~rc2\n"
              "get vark 1 2:4.1.0-3|install ok installed\n"
              "get old-agent 1 3.1|deinstall ok config-files\n"
              "get absent 0 -|-\n");
    EXPECT_EQ(r.err, "");

    // Without a status file nothing is installed and nothing is said.
    ASSERT_EQ(dev.run("rm /var/lib/dpkg/status").status, 0);
    r = dev.run(probe_cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev.read(kProbeOut),
              "parse 0\n"
              "get vark 0 -|-\n"
              "get old-agent 0 -|-\n"
              "get absent 0 -|-\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
