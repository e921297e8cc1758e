// Full disks at each stage of an update run: a tmpfs of a chosen size on
// /var/tmp (update-config, admission, package and script downloads), and a
// tmpfs holding a copy of dpkg's database on /var/lib/dpkg, filled up to a
// chosen free space (a plain package's installation, the core package's
// status copy, the core package's dpkg run after its tree was moved aside).
// Each ends with the error code of its stage, leaves no
// partial file that a later run would trust (an update-config, a download,
// a status copy), installs nothing beyond what a failed run may leave, and
// once there is room again the next run finishes the update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/world.h"

namespace {

using namespace kit;

constexpr unsigned kConfigDownload = 2031616, kNoSpace = 4099, kDownload = 37120, kInstall = 37200;
constexpr long long kReserve = 524288000;  // kept free on top of the packages' need

// Shell line filling the file system of path up to free bytes available.
std::string fill_up(const std::string& path, long long free) {
    std::string p = shell_quote(path);
    return "fill=$(($(stat -f -c %a " + p + ") * $(stat -f -c %S " + p + ") - " + std::to_string(free) +
           ")); [ $fill -le 0 ] || fallocate -l $fill " + p + "/zz-filler";
}

// Mounts a tmpfs of size bytes on path, with a copy of what was there when
// keep is set, and fills it up to free bytes available.
std::string mount_full(const std::string& path, long long size, long long free, bool keep) {
    std::string p = shell_quote(path);
    std::string copy = keep ? "cp -a " + p + " /tmp/fs-copy && " : "";
    std::string back = keep ? " && cp -a /tmp/fs-copy/. " + p + " && rm -rf /tmp/fs-copy" : "";
    return copy + "mount -t tmpfs -o size=" + std::to_string(size) + " tmpfs " + p + back + " && " +
           fill_up(path, free);
}

const char* const kOk = "#!/bin/sh\nexit 0\n";

class DiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        // The shipped time-outs: nothing here waits on a failing link, and on a
        // loaded machine the short ones took a slow update-config fetch for one.
        ASSERT_TRUE(env.ensure(Recipe().no_self_update()));
        Repo& repo = *env.repo;
        big = repo.add_deb("big", "1.0", {{"usr/share/big/data", noise(1024 * 1024, 5)}});
        small = repo.add_deb("small", "1.0", {{"usr/share/small/data", "small\n"}});
        repo.add_file("scripts/big.sh",
                      "#!/bin/sh\ntouch /var/log/pre-ran\nexit 0\n# " + noise(1024 * 1024, 6), 0755);
        for (const char* v : {"1.0", "2.0"})
            repo.add_deb("vark", v,
                         {{"usr/vark/VERSION", std::string(v) + "\n"},
                          {"usr/vark/nginx/sbin/nginx", kOk},
                          {"usr/vark/bin/vark", kOk}});
    }

    Outcome update() { return run_program(*env.dev, "corvane -u -r R -p 3"); }
    std::string sh(const std::string& cmd) {
        Result r = env.dev->run(cmd);
        EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
        return r.out;
    }
    bool fetched_any() {
        for (const auto& l : env.svc->log())
            if (l.path.rfind("/pool/", 0) == 0 || l.path.rfind("/scripts/", 0) == 0) return true;
        return false;
    }

    World env;
    std::string big, small;
};

TEST_F(DiskFull, VarTmp) {
    struct Case {
        const char* stage;
        std::string manifest;
        long long size, free;
        std::string expect;
        bool small_installed;
    };
    // The admission keeps 500 MiB free beyond the largest download and the
    // installed sizes, so downloads find a full disk only when something
    // else filled it after the admission: here the pre-update script, which
    // leaves 64 KiB.
    const long long room = kReserve + 2 * 1024 * 1024;
    const std::string small_pkg = R"({"packages":[{"file":")" + small + R"("}])";
    std::vector<Case> cases = {
        {.stage = "update-config download",
         .manifest = small_pkg + "}",
         .size = 64 * 1024,
         .free = 0,
         .expect = fail_record(kConfigDownload),
         .small_installed = false},
        {.stage = "disk-space admission",
         .manifest = small_pkg + R"(,"preupdate":{"file":"scripts/fill.sh"}})",
         .size = 100 * 1024 * 1024,
         .free = 100 * 1024 * 1024,
         .expect = fail_record(kNoSpace),
         .small_installed = false},
        {.stage = "package download",
         .manifest = R"({"packages":[{"file":")" + big + R"("}],"preupdate":{"file":"scripts/fill.sh"}})",
         .size = room,
         .free = room,
         .expect = fail_record(kDownload, "big"),
         .small_installed = false},
        {.stage = "script download",
         .manifest =
             small_pkg + R"(,"preupdate":{"file":"scripts/fill.sh"},"postupdate":{"file":"scripts/big.sh"}})",
         .size = room,
         .free = room,
         .expect = fail_record(kDownload, "postupdate"),
         .small_installed = true},
    };
    env.repo->add_file("scripts/fill.sh",
                       "#!/bin/sh\ntouch /var/log/pre-ran\n" + fill_up("/var/tmp", 65536) + "\n", 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        ASSERT_TRUE(env.publish(c.manifest));
        env.svc->clear_log();
        sh("rm -f /var/log/pre-ran; " + mount_full("/var/tmp", c.size, c.free, false));

        Outcome r = update();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.last(), c.expect) << r.err;
        EXPECT_EQ(leftovers(*env.dev), "");
        EXPECT_EQ(package(*env.dev, "big").text(), "");
        EXPECT_EQ(package(*env.dev, "small").text(), c.small_installed ? "1.0 install ok installed" : "");
        if (c.expect == fail_record(kConfigDownload) || c.expect == fail_record(kNoSpace)) {
            EXPECT_FALSE(fetched_any());
            EXPECT_FALSE(env.dev->exists("/var/log/pre-ran"));
        }
        sh("umount /var/tmp");
    }
}

TEST_F(DiskFull, DpkgDatabase) {
    Device& dev = *env.dev;
    dev.seed(env.repo->dir() + "/pool/vark_1.0_all.deb", "/root/vark_1.0.deb");
    sh("dpkg -i /root/vark_1.0.deb >/dev/null 2>&1 && rm /root/vark_1.0.deb");
    const long long status_size = std::stoll(sh("stat -c %s /var/lib/dpkg/status"));
    const long long size = 256LL * 1024 * 1024;

    // A plain package with no room for dpkg's records: dpkg fails, and the
    // next run, with room again, installs it.
    ASSERT_TRUE(env.publish(R"({"packages":[{"file":")" + small + R"("}]})"));
    sh(mount_full("/var/lib/dpkg", size, 0, true));
    Outcome r = update();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.last(), fail_record(kInstall, "small")) << r.err;
    EXPECT_NE(r.err.find("failed to install 'small'."), std::string::npos) << r.err;
    EXPECT_EQ(leftovers(dev), "");
    sh("rm /var/lib/dpkg/zz-filler");
    r = update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.last(), R"({"result":"succ","reqid":"R"})") << r.err;
    EXPECT_EQ(package(dev, "small").text(), "1.0 install ok installed");
    EXPECT_EQ(sh("dpkg --audit"), "");
    sh("umount /var/lib/dpkg");

    // The core package with less room than its status copy needs: the copy
    // fails, and no part of it stays for a restore to put back; the tree is
    // not touched and no restore unit is left.
    ASSERT_TRUE(env.publish(R"({"packages":[{"file":"pool/vark_2.0_all.deb"}]})"));
    sh(mount_full("/var/lib/dpkg", size, status_size / 2, true));
    r = update();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.last(), fail_record(kInstall, "vark")) << r.err;
    EXPECT_NE(r.err.find("failed to backup 'dpkg/status'."), std::string::npos) << r.err;
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "1.0\n");
    EXPECT_FALSE(dev.exists("/usr/vark.old"));
    for (const char* p : {"/var/lib/dpkg/status.vark.bak", "/var/lib/dpkg/info.vark.bak",
                          "/var/lib/dpkg/triggers.vark.bak", "/etc/systemd/system/corvane.service"})
        EXPECT_FALSE(dev.exists(p)) << p;
    EXPECT_EQ(package(dev, "vark").text(), "1.0 install ok installed");
    EXPECT_EQ(leftovers(dev), "");

    // Room for the status copy, not for dpkg's new status file: dpkg fails
    // after the old tree was moved aside, and the rollback brings back the
    // old tree and dpkg's view of it.
    sh("umount /var/lib/dpkg");
    sh(mount_full("/var/lib/dpkg", size, status_size + 256 * 1024, true));
    r = update();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.last(), fail_record(kInstall, "vark")) << r.err;
    EXPECT_NE(r.err.find("failed to install 'vark'."), std::string::npos) << r.err;
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "1.0\n");
    EXPECT_FALSE(dev.exists("/usr/vark.old"));
    EXPECT_FALSE(dev.exists("/usr/vark.delete"));
    for (const char* p : {"/var/lib/dpkg/status.vark.bak", "/var/lib/dpkg/info.vark.bak",
                          "/var/lib/dpkg/triggers.vark.bak", "/etc/systemd/system/corvane.service"})
        EXPECT_FALSE(dev.exists(p)) << p;
    EXPECT_EQ(package(dev, "vark").text(), "1.0 install ok installed");
    EXPECT_EQ(sh("dpkg --audit"), "");
    EXPECT_EQ(leftovers(dev), "");

    sh("rm /var/lib/dpkg/zz-filler");
    r = update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dev.read("/usr/vark/VERSION"), "2.0\n");
    EXPECT_EQ(package(dev, "vark").text(), "2.0 install ok installed");
    EXPECT_EQ(sh("dpkg --audit"), "");
    sh("umount /var/lib/dpkg");
}

}  // namespace
