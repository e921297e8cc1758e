// The Debian packages as a device sees them: dpkg -i installs them, the
// programs answer, and dpkg -P leaves nothing of them behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "sandbox/sandbox.h"
#include "sandbox/world.h"

namespace {

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

// The device's file list outside dpkg's own records, logs and caches (the
// man-db trigger refreshes /var/cache/man) and apt's lists (the machine's
// own apt run beside a test changes them under the device), for the
// before-and-after comparison.
const char* kListFiles =
    "find /usr /etc /opt /srv /var -xdev \\( -path /var/lib/dpkg -o -path /var/log -o -path /var/cache -o "
    "-path /var/lib/apt/lists \\) "
    "-prune "
    "-o -print | LC_ALL=C sort";

kit::World world;

class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = env("CORVANE_DEB_DIR");
        version_ = env("CORVANE_PACKAGE_VERSION");
    }
    static void TearDownTestSuite() { world.stop(); }
    void SetUp() override {
        ASSERT_TRUE(world.ensure(kit::Recipe().device_only().prepare([](kit::Device& d) {
            // The device comes with the build's program; the packages
            // bring their own.
            d.run("rm -f /usr/bin/corvane");
            arch_ = d.run("dpkg --print-architecture").out;
            while (!arch_.empty() && arch_.back() == '\n') arch_.pop_back();
        })));
        ASSERT_FALSE(dir_.empty()) << "set CORVANE_DEB_DIR (make deb-check does)";
        ASSERT_FALSE(version_.empty()) << "set CORVANE_PACKAGE_VERSION (make deb-check does)";
    }
    static kit::Device& dev() { return *world.dev; }

    static std::string deb(const std::string& package, const std::string& arch) {
        return dir_ + "/" + arch + "/" + package + "_" + version_ + "_" + arch + ".deb";
    }

    // Installs the packages, runs the checks, purges them again and expects
    // the device's files as they were.
    void install_check_purge(const std::string& debs, const std::string& packages,
                             const std::function<void()>& checks) {
        ASSERT_EQ(dev().run(std::string(kListFiles) + " > /tmp/files-before").status, 0);
        sandbox::Result r = dev().run("dpkg -i " + debs);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        checks();
        r = dev().run("dpkg -P " + packages);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Compared in the device: only the lines that differ come back.
        EXPECT_EQ(dev().run(std::string(kListFiles) + " | diff /tmp/files-before - | grep '^[<>]'").out, "")
            << "files the purge did not put back as they were (<) or left behind (>)";
        r = dev().run("for p in " + packages +
                      "; do dpkg-query -W -f='${db:Status-Abbrev}' $p; ls /var/lib/dpkg/info/$p.* "
                      "/var/lib/dpkg/info/$p:*.* 2>/dev/null; done; true");
        EXPECT_EQ(r.out, "") << "dpkg still knows of the packages";
    }

    static std::string dir_, version_, arch_;
};

std::string PackageTest::dir_, PackageTest::version_, PackageTest::arch_;

TEST_F(PackageTest, ProgramInstallsAnswersItsVersionAndPurgesClean) {
    install_check_purge(deb("corvane", arch_), "corvane", [&] {
        sandbox::Result v = dev().run("corvane -V");
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out, version_ + "\n");
        EXPECT_EQ(dev().run("command -v corvane").out, "/usr/bin/corvane\n");
        EXPECT_EQ(dev().run("man -w 8 corvane").out, "/usr/share/man/man8/corvane.8.gz\n");
        EXPECT_EQ(dev().run("head -n 1 /usr/share/doc/corvane/README.md").out, "# corvane on the device\n");
        // The daily update is shipped, and left to the image to enable.
        EXPECT_EQ(dev().run("systemctl is-enabled corvane-update.timer").out, "disabled\n");
        // HTTPS to the update service needs the system's trusted authorities.
        EXPECT_NE(dev().run("dpkg-query -W -f='${Depends}' corvane").out.find("ca-certificates"),
                  std::string::npos);
        EXPECT_TRUE(dev().exists("/lib/systemd/system/corvane-update.service"));
        EXPECT_FALSE(dev().exists("/lib/systemd/system/corvane.service"));
        EXPECT_TRUE(dev().exists("/usr/share/doc/corvane/copyright"));
        // The watcher comes with the program when the tree has it.
        if (dev().exists("/usr/bin/corvane-watch")) {
            EXPECT_EQ(dev().run("man -w 1 corvane-watch").status, 0);
        }
        // A non-root caller is refused before anything else.
        sandbox::Result n = dev().run("corvane -V", "nobody");
        EXPECT_EQ(n.status, 1);
        EXPECT_EQ(n.out, "Please run as root.\n");
    });
}

TEST_F(PackageTest, ToolsInstallAnswerAndPurgeClean) {
    install_check_purge(deb("corvane-tools", arch_), "corvane-tools", [&] {
        for (const char* tool : {"corvane-publish", "corvane-service"}) {
            SCOPED_TRACE(tool);
            sandbox::Result h = dev().run(std::string(tool) + " --help");
            EXPECT_EQ(h.status, 0) << h.err;
            EXPECT_EQ(h.out.rfind(std::string("usage: ") + tool, 0), 0u) << h.out;
            EXPECT_EQ(dev().run(std::string("man -w 1 ") + tool).out,
                      std::string("/usr/share/man/man1/") + tool + ".1.gz\n");
        }
        // The release site's pieces, for the maker's own nginx.conf.
        for (const char* f : {"corvane.lua", "corvane-http.conf", "corvane-server.conf", "nginx.conf.example"})
            EXPECT_TRUE(dev().exists(std::string("/usr/share/corvane-tools/nginx/") + f)) << f;
    });
}

// The device's architecture, installed beside this machine's through the
// foreign architecture scripts/install-deps adds, and run by the emulator.
TEST_F(PackageTest, Arm64ProgramInstallsAndAnswersUnderTheEmulator) {
    if (arch_ == "arm64") GTEST_SKIP() << "the native test covers it";
    install_check_purge(deb("corvane", "arm64"), "corvane:arm64", [&] {
        EXPECT_EQ(dev().run("file -b /usr/bin/corvane | cut -d, -f2").out, " ARM aarch64\n");
        sandbox::Result v = dev().run("qemu-aarch64-static /usr/bin/corvane -V");
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out, version_ + "\n");
    });
}

// A plain bookworm image: no trixie source, no yyjson but the backport
// built beside the packages. apt, from the bookworm lists already on disk
// and with no network, finds nothing missing; dpkg installs both; the
// program answers.
TEST(PlainBookworm, ProgramInstallsWithTheBackportAlone) {
    std::string dir = env("CORVANE_DEB_DIR"), version = env("CORVANE_PACKAGE_VERSION");
    ASSERT_FALSE(dir.empty() || version.empty())
        << "make deb-check sets CORVANE_DEB_DIR and CORVANE_PACKAGE_VERSION";
    std::string native = sandbox::Device().run("dpkg --print-architecture").out;
    native.pop_back();
    for (const std::string& arch : {native, std::string("arm64")}) {
        SCOPED_TRACE(arch);
        sandbox::Device dev;
        std::string debs = dir + "/" + arch;
        sandbox::Result r = dev.run(
            "rm -f /usr/bin/corvane /etc/apt/sources.list.d/corvane-trixie.sources "
            "/etc/apt/preferences.d/corvane-trixie"
            " && dpkg --purge --force-depends $(dpkg-query -W -f='${binary:Package} ' 'libyyjson*') "
            ">/dev/null"
            " && ls " +
            debs + "/libyyjson0_*~bpo*_" + arch + ".deb");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string backport = r.out.substr(0, r.out.find('\n'));
        std::string program = debs + "/corvane_" + version + "_" + arch + ".deb";
        r = dev.run(
            "out=$(apt-get install --simulate -q " + program + " " + backport +
            " 2>&1) || { echo \"$out\" >&2; exit 1; }; echo \"$out\" | grep '^Inst ' | cut -d' ' -f2 | sort");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string q = arch == native ? "" : ":" + arch;
        EXPECT_EQ(r.out, "corvane" + q + "\nlibyyjson0" + q + "\n") << "apt would install more, or fails";
        r = dev.run("dpkg -i " + program + " " + backport);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = dev.run(arch == native ? "corvane -V" : "qemu-aarch64-static /usr/bin/corvane -V");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, version + "\n");
    }
}

}  // namespace
