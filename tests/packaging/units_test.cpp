// The daily update's timer and service as the corvane package ships them
// (debian/corvane.corvane-update.*): systemd's own check of both, and one
// run of the service's ExecStart line in a device against the reference
// service.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sandbox/reference_service.h"

namespace {

using sandbox::Result;

std::string source_file(const std::string& rel) {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + rel);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of the first "key=" line of a unit file.
std::string unit_value(const std::string& unit, const std::string& key) {
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

TEST(Units, SystemdAcceptsThemAndTheServiceRunsAnUpdate) {
    const std::string timer = source_file("debian/corvane.corvane-update.timer");
    const std::string service = source_file("debian/corvane.corvane-update.service");
    ASSERT_FALSE(timer.empty());
    ASSERT_FALSE(service.empty());
    // Never corvane.service: that is the restore unit, whose start rolls
    // back and restarts the device.
    EXPECT_EQ(unit_value(timer, "Unit"), "corvane-update.service");
    EXPECT_EQ(unit_value(timer, "Persistent"), "");
    EXPECT_NE(unit_value(timer, "RandomizedDelaySec"), "");
    EXPECT_NE(unit_value(service, "After").find("corvane.service"), std::string::npos);

    sandbox::Repo repo;
    std::string app = repo.add_deb("app", "2.0");
    ASSERT_EQ(repo.publish(R"({"packages":[{"file":")" + app + R"("}]})").status, 0);
    sandbox::Device dev;
    sandbox::ServiceOptions o;
    o.repository = repo.dir();
    sandbox::Service svc(dev, o);
    dev.write("/lib/systemd/system/corvane-update.timer", timer);
    dev.write("/lib/systemd/system/corvane-update.service", service);
    // What the units name must be where the package puts it.
    const std::string man = std::string(CORVANE_BINARY_DIR) + "/man/";
    Result in = dev.run("cp " + sandbox::shell_quote(WATCH_BIN) +
                        " /usr/bin/corvane-watch && mkdir -p "
                        "/usr/share/man/man8 /usr/share/man/man1 && cp " +
                        man +
                        "corvane.8 /usr/share/man/man8/ && "
                        "cp " +
                        man + "corvane-watch.1 /usr/share/man/man1/");
    ASSERT_EQ(in.status, 0) << in.err;

    Result v = dev.run(
        "systemd-analyze verify /lib/systemd/system/corvane-update.timer "
        "/lib/systemd/system/corvane-update.service");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out + v.err, "");
    EXPECT_EQ(dev.run("systemctl is-enabled corvane-update.timer").out, "disabled\n");

    std::string exec = unit_value(service, "ExecStart");
    ASSERT_EQ(exec.rfind("/usr/bin/corvane-watch ", 0), 0u) << exec;
    Result r = dev.run(exec);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(dev.run("dpkg-query -W -f='${Version} ${db:Status-Abbrev}' app").out, "2.0 ii ");
}

}  // namespace
